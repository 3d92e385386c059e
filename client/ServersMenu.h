// The context menu's list of servers that announce themselves: nearest
// first, at most kShown of them and then "More servers…", which opens the
// whole list in a window that scrolls. While the menu is open it follows the
// network entry by entry, never rebuilt, since a menu's rebuilding costs in
// the square of its length.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "Discovery.h"

class QAction;
class QMenu;
class QWidget;

// `servers` with those whose address shares the most leading bits with one
// of the `local` addresses (host order) first; otherwise in their order.
std::vector<SFoundServer> NearestFirst(std::vector<SFoundServer> servers,
                                       const std::vector<uint32_t>& local);
// This machine's IPv4 addresses, host order.
std::vector<uint32_t> LocalAddresses();
// How a server is shown: "name (address, port N)" on one line; in a menu
// its name is never read as a mnemonic.
QString ServerEntryText(const SFoundServer& server, bool inMenu = true);

class CServersMenu {
public:
    static constexpr size_t kShown = 30;
    static constexpr const char* kTextMore = "More servers\u2026";

    // `use` is called with the server that the person picks.
    CServersMenu(QMenu* menu, std::function<void(const SFoundServer&)> use);

    // Brings the menu to `servers` (nearest first); `note` instead when not
    // empty. The entries are usable only when `usable`.
    void Show(const std::vector<SFoundServer>& servers, const QString& note, bool usable);
    // Whether "More servers…" was picked.
    bool MoreWanted() const { return m_bMoreWanted; }
    const std::vector<SFoundServer>& All() const { return m_all; }

private:
    struct SEntry {
        SFoundServer server;
        QAction* action;
    };
    QAction* MakeEntry(const SFoundServer& server, QAction* before);

    QMenu* m_menu;
    std::function<void(const SFoundServer&)> m_use;
    std::vector<SEntry> m_entries;
    QAction* m_note = nullptr;
    QAction* m_more = nullptr;
    std::vector<SFoundServer> m_all;
    bool m_bMoreWanted = false;
};

// The whole list, scrolled; false when closed without a pick.
bool PickFromAllServers(QWidget* parent, const std::vector<SFoundServer>& servers,
                        SFoundServer& picked);
