// The servers submenu: nearest first, capped, changed entry by entry, and the
// whole list behind "More servers…".
#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include "ServersMenu.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

// Each fixture name gets ".local" appended as the fourth field. Tests that compare whole
// SFoundServer values rely on the same arguments building equal servers.
SFoundServer Server(const std::string& name, const std::string& address, uint16_t port = 4000) {
    return {name, address, port, name + ".local"};
}

std::vector<SFoundServer> Many(int count) {
    std::vector<SFoundServer> servers;
    for (int i = 0; i < count; ++i)
        servers.push_back(Server("s" + std::to_string(i), "10.1." + std::to_string(i / 250) + "." +
                                                              std::to_string(i % 250 + 1)));
    return servers;
}

QStringList Texts(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions())
        texts << action->text();
    return texts;
}

TEST(ServersNearestFirst, ByTheLeadingBitsSharedWithAnAddressOfOurs) {
    const uint32_t ours[] = {0xC0A80105 /* 192.168.1.5 */, 0x7F000001 /* 127.0.0.1 */};
    const std::vector<SFoundServer> servers = {
        Server("far", "10.0.0.1"),       Server("lan", "192.168.1.20"),
        Server("odd", "not an address"), Server("next", "192.168.2.1"),
        Server("here", "127.0.0.1"),     Server("lan2", "192.168.1.21"),
    };
    std::vector<std::string> order;
    for (const SFoundServer& server : NearestFirst(servers, {std::begin(ours), std::end(ours)}))
        order.push_back(server.name);
    // Equally near ones keep the browser's order (by name).
    EXPECT_EQ(order, (std::vector<std::string>{"here", "lan", "lan2", "next", "far", "odd"}));
    // With no addresses of ours, the first server given stays first.
    EXPECT_EQ(NearestFirst(servers, {}).front().name, "far") << "nothing to be near to";
}

TEST(ServersMenu, ShowsThirtyThenMoreAndChangesOnlyWhatChanged) {
    QMenu menu;
    std::vector<SFoundServer> used;
    // The callback writes to the local vector, so that vector is declared first and outlives the
    // menu object.
    CServersMenu servers(&menu, [&](const SFoundServer& server) { used.push_back(server); });

    std::vector<SFoundServer> all = Many(300);
    servers.Show(all, {}, true);
    QStringList texts = Texts(menu);
    // Thirty servers plus the "More" entry. This is an ASSERT because the index 29 below needs the
    // entries to exist.
    ASSERT_EQ(texts.size(), 31);
    EXPECT_EQ(texts.front(), QStringLiteral("s0 (10.1.0.1, port 4000)"));
    EXPECT_EQ(texts[29], QStringLiteral("s29 (10.1.0.30, port 4000)"));
    EXPECT_EQ(texts.back(), QString::fromUtf8(CServersMenu::kTextMore));
    const QList<QAction*> before = menu.actions();

    // One shown server goes, one comes at the top: the others stay the same entries.
    all.erase(all.begin() + 5);
    // One out and one in keeps s29 as the thirtieth server: the list now starts new, s0 to s4, s6,
    // and s30 stays beyond the cap.
    all.insert(all.begin(), Server("new", "10.9.9.9"));
    servers.Show(all, {}, true);
    const QList<QAction*> after = menu.actions();
    ASSERT_EQ(after.size(), 31);
    EXPECT_EQ(after[0]->text(), QStringLiteral("new (10.9.9.9, port 4000)"));
    // These compare pointers, not texts: s0 to s4 must be the same QAction objects, moved down one
    // place by "new". From index 6 on, the removal of s5 cancels that shift, so the indexes match
    // again. The old entry of s5 is left out and its pointer is never followed.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(after[i + 1], before[i]) << i;
    for (int i = 6; i < 30; ++i)
        EXPECT_EQ(after[i], before[i]) << i;
    EXPECT_EQ(after.back(), before.back());

    // While connected the entries show, unusable; picking one uses its server.
    servers.Show(all, {}, false);
    EXPECT_FALSE(menu.actions()[3]->isEnabled());
    // Enabled again first, because triggering a disabled QAction does not emit its signal. Entry 3
    // is now s2, after new, s0 and s1.
    servers.Show(all, {}, true);
    menu.actions()[3]->trigger();
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0], all[3]);

    // Few enough: no "More"; none at all: the note alone, and back.
    servers.Show(Many(3), {}, true);
    EXPECT_EQ(Texts(menu), (QStringList{"s0 (10.1.0.1, port 4000)", "s1 (10.1.0.2, port 4000)",
                                        "s2 (10.1.0.3, port 4000)"}));
    servers.Show({}, QStringLiteral("No servers found"), true);
    EXPECT_EQ(Texts(menu), QStringList{"No servers found"});
    EXPECT_FALSE(menu.actions()[0]->isEnabled());
    // The note must go once there is a server again, leaving one entry and not two.
    servers.Show(Many(1), {}, true);
    EXPECT_EQ(Texts(menu), QStringList{"s0 (10.1.0.1, port 4000)"});
    EXPECT_FALSE(servers.MoreWanted());
}

TEST(ServersMenu, ANameIsShownAsItIsNeverAsAMnemonic) {
    QMenu menu;
    CServersMenu servers(&menu, [](const SFoundServer&) {});
    servers.Show({Server("A&B\nC", "10.0.0.1", 7)}, {}, true);
    // Qt menus read a single "&" as a mnemonic mark and draw "&&" as one "&". The line break
    // becomes a space, so the entry stays on one line.
    EXPECT_EQ(Texts(menu), QStringList{"A&&B C (10.0.0.1, port 7)"});
    // With false as the second argument the "&" is not doubled.
    EXPECT_EQ(ServerEntryText(Server("A&B", "10.0.0.1", 7), false),
              QStringLiteral("A&B (10.0.0.1, port 7)"));
}

TEST(ServersMenu, TheWholeListScrollsAndGivesThePickedServer) {
    const std::vector<SFoundServer> all = Many(300);
    QWidget parent;
    parent.show();
    struct Case {
        const char* what;
        std::function<void(QWidget*)> answer;
        bool picked;
        int row;
    };
    const std::vector<Case> cases = {
        {"Down twice, Enter",
         [](QWidget* dialog) {
             // The list is found by its object name, so the dialog must keep the name "servers".
             auto* list = dialog->findChild<QListWidget*>(QStringLiteral("servers"));
             EXPECT_TRUE(list->verticalScrollBar()->isVisible());
             EXPECT_EQ(list->count(), 300);
             // Two presses end on row 2 only if row 0 is current when the dialog opens.
             QTest::keyClick(list, Qt::Key_Down);
             QTest::keyClick(list, Qt::Key_Down);
             QTest::keyClick(list, Qt::Key_Return);
         },
         true, 2},
        {"End, Enter",
         [](QWidget* dialog) {
             auto* list = dialog->findChild<QListWidget*>(QStringLiteral("servers"));
             QTest::keyClick(list, Qt::Key_End);
             QTest::keyClick(list, Qt::Key_Return);
         },
         true, 299},
        {"Escape",
         [](QWidget* dialog) {
             QTest::keyClick(dialog->findChild<QListWidget*>(QStringLiteral("servers")),
                             Qt::Key_Escape);
         },
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set up before the call, since the answer has to reach the dialog while
        // PickFromAllServers is still running.
        AnswerNextModal(c.answer);
        SFoundServer picked;
        EXPECT_EQ(PickFromAllServers(&parent, all, picked), c.picked);
        // After Escape only the false result is checked; the row of that case is not used.
        if (c.picked)
            EXPECT_EQ(picked, all[size_t(c.row)]);
    }
}

} // namespace
