// The client's list takes several entries, and Download fetches them all.
#include <QApplication>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QToolTip>
#include <gtest/gtest.h>

#include "ClientWindowFixture.h"
#include "ElidedPathDelegate.h"
#include "QBXClientTexts.h"

using namespace qbxtest;

namespace {

const std::string kText111 = LoadClientText(IDS_DOWNLOAD_SUCCEEDED);

std::vector<int> SelectedRows(const QAbstractItemView* list) {
    std::vector<int> rows;
    for (const QModelIndex& index : list->selectionModel()->selectedIndexes())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Ten files, listed f0 to f9.
std::map<std::string, int> TenFiles() {
    std::map<std::string, int> files;
    for (int i = 0; i < 10; ++i)
        files["f" + std::to_string(i)] = 100 + i;
    return files;
}

class ClientSelection : public ClientWindow {
public:
    using ClientWindow::List;
    void ConnectToTen() { Connect(StartServer(TenFiles()), 10); }
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused ? focused : m_client.get(), key, modifiers);
    }
};

TEST_F(ClientSelection, TakesSeveralEntriesByMouseAndKeys) {
    struct Case {
        const char* what;
        std::function<void(ClientSelection&)> act;
        std::vector<int> rows;
    };
    const std::vector<Case> cases = {
        {"Ctrl+click adds entries one by one",
         [](ClientSelection& t) {
             ClickRow(t.List(), 1);
             ClickRow(t.List(), 4, Qt::ControlModifier);
             ClickRow(t.List(), 8, Qt::ControlModifier);
         },
         {1, 4, 8}},
        {"Ctrl+click on a selected entry takes it out",
         [](ClientSelection& t) {
             ClickRow(t.List(), 1);
             ClickRow(t.List(), 2, Qt::ControlModifier);
             ClickRow(t.List(), 1, Qt::ControlModifier);
         },
         {2}},
        {"Shift+click takes the run between",
         [](ClientSelection& t) {
             ClickRow(t.List(), 6);
             ClickRow(t.List(), 3, Qt::ShiftModifier);
         },
         {3, 4, 5, 6}},
        {"Shift+Down from the focused entry",
         [](ClientSelection& t) {
             t.Press(Qt::Key_S, Qt::AltModifier);
             t.Press(Qt::Key_Down);
             t.Press(Qt::Key_Down, Qt::ShiftModifier);
             t.Press(Qt::Key_Down, Qt::ShiftModifier);
         },
         {1, 2, 3}},
        {"Ctrl+A takes all",
         [](ClientSelection& t) {
             t.Press(Qt::Key_S, Qt::AltModifier);
             t.Press(Qt::Key_A, Qt::ControlModifier);
         },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"a plain click after all leaves one",
         [](ClientSelection& t) {
             t.Press(Qt::Key_S, Qt::AltModifier);
             t.Press(Qt::Key_A, Qt::ControlModifier);
             ClickRow(t.List(), 5);
         },
         {5}},
    };
    ConnectToTen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClickRow(List(), 0);
        ClickRow(List(), 0, Qt::ControlModifier);
        ASSERT_TRUE(SelectedRows(List()).empty());
        c.act(*this);
        EXPECT_EQ(SelectedRows(List()), c.rows);
    }
    EXPECT_TRUE(m_client->m_boxes.m_shown.empty());
}

TEST_F(ClientSelection, DoubleClickDownloadsThatEntryAlone) {
    ConnectToTen();
    ClickRow(List(), 2);
    ClickRow(List(), 7, Qt::ControlModifier);
    DoubleClickRow(List(), 5);
    ASSERT_TRUE(SpinUntil([&] { return !m_client->m_boxes.m_shown.empty(); }));
    EXPECT_EQ(m_client->m_boxes.Texts(), std::vector<std::string>{kText111});
    EXPECT_EQ(QDir(m_downloadDir.path()).entryList(QDir::Files), QStringList{"f5"});
    QFile copy(Downloaded("f5"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), Pattern(105));
}

TEST_F(ClientSelection, EnterInTheListRunsExitAndDownloadsNothing) {
    ConnectToTen();
    Press(Qt::Key_S, Qt::AltModifier);
    Press(Qt::Key_Down);
    ASSERT_EQ(SelectedRows(List()).size(), 1u);
    Press(Qt::Key_Return);
    EXPECT_FALSE(m_client->isVisible());
    EXPECT_EQ(m_client->result(), QDialog::Accepted);
    // Exit leaves the server, which says so as it always has.
    EXPECT_EQ(m_client->m_boxes.Texts(),
              std::vector<std::string>{LoadClientText(IDS_DISCONNECTED)});
    EXPECT_TRUE(QDir(m_downloadDir.path()).isEmpty());
}

TEST_F(ClientSelection, ARowShowsItsFinalNameAndTheFullPathAsTooltip) {
    const std::string deep =
        std::string(120, 'd') + "/" + std::string(120, 'e') + "/final-name.txt";
    Connect(StartServer({{deep, 10}}), 1);
    const QString path = m_sharedDir.filePath(QString::fromStdString(deep));
    ASSERT_EQ(RowText(List(), 0), path);
    const QRect row = List()->visualRect(List()->model()->index(0, 0));
    ASSERT_LT(row.width(), List()->fontMetrics().horizontalAdvance(path));

    // What the row paints: the delegate's elision of the path.
    const QString shown = CElidedPathDelegate::Elide(path, List()->fontMetrics(), row.width());
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/final-name.txt"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_NE(dynamic_cast<CElidedPathDelegate*>(List()->itemDelegate()), nullptr);

    QHelpEvent help(QEvent::ToolTip, row.center(), List()->viewport()->mapToGlobal(row.center()));
    QApplication::sendEvent(List()->viewport(), &help);
    ASSERT_TRUE(SpinUntil([] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QToolTip::text(), path);
    QToolTip::hideText();
}

} // namespace
