/*
 * Opens the file and folder pickers of the server and client windows and answers them from code.
 * Each answer is handed to AnswerNextModal before the button is clicked, because the click does
 * not return until the picker has closed. What the picker showed is kept in local variables and
 * checked afterwards. Both tests finish with a cancelled picker, which must leave the earlier
 * choice unchanged.
 */
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "EventLoopWait.h"
#include "QBXShareClientDlg.h"
#include "QBXShareServerDlg.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

// The windows' own pickers, answered as a person would answer them.
TEST(Pickers, TheServerPicksSeveralExistingFilesOfAnyName) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const char* name : {"README", "data.bin"}) {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    CQBXShareServerDlg server;
    server.show();
    // Both start values are the opposite of what is expected, so the checks fail if the answer
    // never ran.
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    bool native = true;
    QStringList offered;
    AnswerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        mode = dialog->fileMode();
        native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        dialog->setDirectory(folder.path());
        // The folder is read in the background; wait until it shows.
        auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(view, nullptr);
        SpinUntil([&] {
            // Collected afresh on each poll, otherwise names from earlier passes would pile up.
            offered.clear();
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < view->model()->rowCount(root); ++row)
                offered << view->model()->index(row, 0, root).data().toString();
            return offered.contains(QStringLiteral("data.bin"));
        });
        // Both picked with Ctrl held, as a person picks several.
        const QModelIndex root = view->rootIndex();
        // The folder holds just the two files made above, so clicking each row picks both. Without
        // Ctrl the second click would replace the first selection.
        for (int row = 0; row < view->model()->rowCount(root); ++row) {
            const QRect at = view->visualRect(view->model()->index(row, 0, root));
            QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, at.center());
        }
        // QFileDialog makes accept() protected. The call through QDialog is allowed and, being
        // virtual, still runs the file dialog's own version.
        static_cast<QDialog*>(dialog)->accept();
    });
    Click(&server, "1004");
    EXPECT_EQ(mode, QFileDialog::ExistingFiles);
    EXPECT_FALSE(native);
    // A file without an extension is offered too.
    EXPECT_TRUE(offered.contains(QStringLiteral("README"))) << offered.join(' ').toStdString();
    std::vector<std::string> shared = server.GetSharedFiles();
    // Sorting makes the check independent of the order in which the picker returns the files.
    // Capitals sort before small letters, so README comes first.
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, (std::vector<std::string>{folder.filePath("README").toStdString(),
                                                folder.filePath("data.bin").toStdString()}));

    AnswerNextModal([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    Click(&server, "1004");
    // The two files from the first pick are still shared after the cancel.
    EXPECT_EQ(server.GetSharedFiles().size(), 2u);
}

TEST(Pickers, TheClientPicksAFolderStartingAtTheCurrentOne) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("inbox")));
    CQBXShareClientDlg client;
    client.show();
    // A first pick makes the folder the current one, typed into the
    // picker's name field (the desktop it starts at may not exist).
    AnswerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(folder.path());
        static_cast<QDialog*>(dialog)->accept();
    });
    Click(&client, "1006");
    ASSERT_EQ(client.DownloadFolder(), folder.path().toStdString());
    QString startedAt;
    AnswerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        // Read before the next line moves the picker elsewhere, so this is the folder it opened
        // with.
        startedAt = dialog->directory().absolutePath();
        dialog->setDirectory(folder.filePath(QStringLiteral("inbox")));
        // Nothing is typed or selected this time, so accepting takes the folder the picker is
        // showing.
        static_cast<QDialog*>(dialog)->accept();
    });
    Click(&client, "1006");
    EXPECT_EQ(startedAt, folder.path());
    EXPECT_EQ(client.DownloadFolder(), folder.filePath("inbox").toStdString());
    EXPECT_EQ(Control<QLineEdit>(&client, "1005")->text(), folder.filePath("inbox"));

    AnswerNextModal([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    Click(&client, "1006");
    EXPECT_EQ(client.DownloadFolder(), folder.filePath("inbox").toStdString());
}

} // namespace
