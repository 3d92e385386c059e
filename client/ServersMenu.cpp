/*
 * Orders the servers found on the network by closeness to this computer and keeps a menu in step
 * with them. LocalAddresses supplies the host-order addresses against which NearestFirst ranks the
 * servers. CServersMenu::Show may be called repeatedly: it changes the menu's actions in place
 * instead of rebuilding them, and a click hands the entry's server to the callback given at
 * construction. PickFromAllServers offers a whole list in a modal dialog, with the same entry text
 * as the menu.
 */
#include "ServersMenu.h"

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QMenu>
#include <QVBoxLayout>
#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

int SharedBits(uint32_t a, uint32_t b) {
    return std::countl_zero(a ^ b);
}

} // namespace

std::vector<SFoundServer> NearestFirst(std::vector<SFoundServer> servers,
                                       const std::vector<uint32_t>& local) {
    std::vector<std::pair<int, size_t>> order;
    order.reserve(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
        in_addr address{};
        // Stays -1 when the address does not parse or `local` is empty. Negated below it becomes
        // 1, which sorts after every real match (0 to -32).
        int best = -1;
        if (inet_pton(AF_INET, servers[i].address.c_str(), &address) == 1)
            for (const uint32_t mine : local)
                best = std::max(best, SharedBits(ntohl(address.s_addr), mine));
        order.emplace_back(-best, i);
    }
    // Stable, so equally near servers keep the order they came in.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SFoundServer> sorted;
    sorted.reserve(servers.size());
    // Each index occurs once in `order`, so no server is moved from twice.
    for (const auto& [distance, index] : order)
        sorted.push_back(std::move(servers[index]));
    return sorted;
}

// The IPv4 addresses of this computer's interfaces in host byte order. If the system call fails
// the list is empty, and NearestFirst then leaves the order unchanged.
std::vector<uint32_t> LocalAddresses() {
    std::vector<uint32_t> local;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return local;
    for (const ifaddrs* at = list; at; at = at->ifa_next)
        if (at->ifa_addr && at->ifa_addr->sa_family == AF_INET)
            local.push_back(
                ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr));
    freeifaddrs(list);
    return local;
}

QString ServerEntryText(const SFoundServer& server, bool inMenu) {
    // A name from the network is shown, never read as a mnemonic or a
    // shortcut column.
    QString name = QString::fromUtf8(server.name);
    for (QChar& c : name)
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    if (inMenu)
        name.replace(QLatin1Char('&'), QLatin1String("&&"));
    return QStringLiteral("%1 (%2, port %3)")
        .arg(name, QString::fromStdString(server.address))
        .arg(server.port);
}

CServersMenu::CServersMenu(QMenu* menu, std::function<void(const SFoundServer&)> use)
    : m_menu(menu), m_use(std::move(use)) {}

QAction* CServersMenu::MakeEntry(const SFoundServer& server, QAction* before) {
    auto* action = new QAction(ServerEntryText(server), m_menu);
    // The lambda holds its own copy of the server, so the entry does not depend on the list passed
    // to Show.
    QObject::connect(action, &QAction::triggered, m_menu, [this, server] { m_use(server); });
    m_menu->insertAction(before, action);
    return action;
}

void CServersMenu::Show(const std::vector<SFoundServer>& servers, const QString& note,
                        bool usable) {
    // A note replaces the servers: with one given, the list is empty and the loop below removes
    // the entries.
    m_all = note.isEmpty() ? servers : std::vector<SFoundServer>();
    const size_t shown = std::min(m_all.size(), kShown);
    // Entries no longer among the shown go first.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto end = m_all.begin() + ptrdiff_t(shown);
        if (std::find(m_all.begin(), end, it->server) == end) {
            m_menu->removeAction(it->action);
            delete it->action;
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    // Then each place in turn holds its server: kept, moved up or made.
    for (size_t i = 0; i < shown; ++i) {
        if (i < m_entries.size() && m_entries[i].server == m_all[i])
            continue;
        // With neither a later entry nor m_more this is null, and insertAction then appends.
        QAction* before = i < m_entries.size() ? m_entries[i].action : m_more;
        const auto found =
            std::find_if(m_entries.begin() + ptrdiff_t(i), m_entries.end(),
                         [&](const SEntry& entry) { return entry.server == m_all[i]; });
        if (found != m_entries.end()) {
            // Copied first, because erase invalidates `found`.
            SEntry moved = *found;
            m_entries.erase(found);
            m_menu->removeAction(moved.action);
            m_menu->insertAction(before, moved.action);
            m_entries.insert(m_entries.begin() + ptrdiff_t(i), moved);
        } else {
            m_entries.insert(m_entries.begin() + ptrdiff_t(i),
                             {m_all[i], MakeEntry(m_all[i], before)});
        }
    }
    for (const SEntry& entry : m_entries)
        entry.action->setEnabled(usable);

    // Exactly kShown servers still fit without this entry. It is added after the servers, and
    // later insertions go before it.
    if (m_all.size() > kShown && !m_more) {
        m_more = m_menu->addAction(QString::fromUtf8(kTextMore));
        QObject::connect(m_more, &QAction::triggered, m_menu, [this] { m_bMoreWanted = true; });
    } else if (m_all.size() <= kShown && m_more) {
        m_menu->removeAction(m_more);
        delete m_more;
        // Null marks the entry as absent, both for the test above and as the insertion point in
        // the next call.
        m_more = nullptr;
    }
    if (m_more)
        m_more->setEnabled(usable);

    if (note.isEmpty() && m_note) {
        m_menu->removeAction(m_note);
        delete m_note;
        m_note = nullptr;
    } else if (!note.isEmpty() && !m_note) {
        m_note = m_menu->addAction(note);
        m_note->setEnabled(false);
    } else if (m_note) {
        m_note->setText(note);
    }
}

// Returns false and leaves `picked` alone on cancel or when no row is current, as with an empty
// list. Rows are added in the order of `servers`, so the row is the index; `servers` must not
// change while exec() runs its event loop.
bool PickFromAllServers(QWidget* parent, const std::vector<SFoundServer>& servers,
                        SFoundServer& picked) {
    QDialog dialog(parent);
    dialog.setWindowTitle(QStringLiteral("Servers on this network"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("servers"));
    list->setUniformItemSizes(true);
    for (const SFoundServer& server : servers)
        list->addItem(ServerEntryText(server, false));
    list->setCurrentRow(0);
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    dialog.resize(dialog.sizeHint().width() * 2, dialog.sizeHint().height());
    if (dialog.exec() != QDialog::Accepted || list->currentRow() < 0)
        return false;
    picked = servers[size_t(list->currentRow())];
    return true;
}
