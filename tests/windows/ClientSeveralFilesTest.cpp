// The client's list takes several entries, and Download fetches them all.
#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QRegularExpression>
#include <QToolTip>
#include <gtest/gtest.h>

#include "ClientWindowFixture.h"
#include "ElidedPathDelegate.h"
#include "QBXClientTexts.h"
#include "TransferRate.h"

using namespace qbxtest;

namespace {

const std::string kText111 = LoadClientText(IDS_DOWNLOAD_SUCCEEDED);

// The selection model promises no order by row, so the rows are sorted to be compared with the
// ascending lists of the cases.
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
    // The sizes run from 100 to 109, so content copied under a wrong name would differ: f5, for
    // example, has 105 bytes. With one digit each, the names also sort in number order; an f10
    // would come between f1 and f2.
    for (int i = 0; i < 10; ++i)
        files["f" + std::to_string(i)] = 100 + i;
    return files;
}

// The members are public because the lambdas of the cases reach them through a ClientSelection&. A
// test's body belongs to a class derived from this one, and C++ refuses it protected access
// through a reference to the base.
class ClientSelection : public ClientWindow {
public:
    using ClientWindow::List;
    void ConnectToTen() { Connect(StartServer(TenFiles()), 10); }
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        // The focus is looked up for each key, so a key that moves it, such as Alt+S, decides
        // where the next one goes. With nothing focused, the window itself gets the key.
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused ? focused : m_client.get(), key, modifiers);
    }
};

// Each case starts from an empty selection on the same connected window and names the rows that
// must be selected afterwards. The connection is made once, since selecting changes nothing on the
// server.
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
             // The run is taken upwards on purpose: the anchor is row 6 and the click lands on row
             // 3, and both ends belong to the result.
             ClickRow(t.List(), 6);
             ClickRow(t.List(), 3, Qt::ShiftModifier);
         },
         {3, 4, 5, 6}},
        {"Shift+Down from the focused entry",
         [](ClientSelection& t) {
             // The reset clicks of the loop leave row 0 current though not selected. Down
             // therefore moves to row 1 and selects it, and two Shift+Down extend the run from
             // there to row 3.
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
        // The plain click reduces whatever the case before left to row 0, and Ctrl+click takes
        // that out too. Selection is then empty, with row 0 still the current one, which the
        // keyboard cases count from.
        ClickRow(List(), 0);
        ClickRow(List(), 0, Qt::ControlModifier);
        ASSERT_TRUE(SelectedRows(List()).empty());
        c.act(*this);
        EXPECT_EQ(SelectedRows(List()), c.rows);
    }
    // m_shown is not cleared between the cases, so this covers all of them: no way of selecting
    // raised a box.
    EXPECT_TRUE(m_client->m_boxes.m_shown.empty());
}

TEST_F(ClientSelection, DoubleClickDownloadsThatEntryAlone) {
    ConnectToTen();
    // Rows 2 and 7 are selected beforehand, so a double click that fetched the old selection would
    // leave f2 and f7 in the folder.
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
    // Makes sure there is something Enter could have downloaded; with nothing selected, the empty
    // folder below would prove nothing.
    ASSERT_EQ(SelectedRows(List()).size(), 1u);
    Press(Qt::Key_Return);
    // Closing hides the dialog but m_client still owns it, so its result and its boxes can be read
    // afterwards.
    EXPECT_FALSE(m_client->isVisible());
    EXPECT_EQ(m_client->result(), QDialog::Accepted);
    // Exit leaves the server, which says so as it always has.
    EXPECT_EQ(m_client->m_boxes.Texts(),
              std::vector<std::string>{LoadClientText(IDS_DISCONNECTED)});
    EXPECT_TRUE(QDir(m_downloadDir.path()).isEmpty());
}

TEST_F(ClientSelection, ARowShowsItsFinalNameAndTheFullPathAsTooltip) {
    // The relative path alone is 256 characters (120 + 1 + 120 + 15), split into folders because
    // file systems commonly limit a single name to 255 bytes.
    const std::string deep =
        std::string(120, 'd') + "/" + std::string(120, 'e') + "/final-name.txt";
    Connect(StartServer({{deep, 10}}), 1);
    const QString path = m_sharedDir.filePath(QString::fromStdString(deep));
    // The model keeps the whole path; the shortening happens only when the row is painted.
    ASSERT_EQ(RowText(List(), 0), path);
    const QRect row = List()->visualRect(List()->model()->index(0, 0));
    // Without this precondition the path would fit into the row and the checks of the elision
    // would have nothing to elide.
    ASSERT_LT(row.width(), List()->fontMetrics().horizontalAdvance(path));

    // What the row paints: the delegate's elision of the path.
    const QString shown = CElidedPathDelegate::Elide(path, List()->fontMetrics(), row.width());
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/final-name.txt"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    // The text above was computed by calling Elide directly, so this confirms that the list really
    // uses that delegate.
    EXPECT_NE(dynamic_cast<CElidedPathDelegate*>(List()->itemDelegate()), nullptr);

    // Sent to the viewport, since an item view answers tooltip requests there and takes the
    // position in the viewport's coordinates.
    QHelpEvent help(QEvent::ToolTip, row.center(), List()->viewport()->mapToGlobal(row.center()));
    QApplication::sendEvent(List()->viewport(), &help);
    ASSERT_TRUE(SpinUntil([] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QToolTip::text(), path);
    // The tooltip belongs to the whole application; left open, it would still be visible to
    // whatever runs next in this process.
    QToolTip::hideText();
}

} // namespace

namespace {

const std::string kText107 = LoadClientText(IDS_SERVER_STOPPED);

using Tree = std::map<std::string, QByteArray>; // relative path -> bytes

// Only files are collected, hidden ones included: a leftover .part shows up as an extra entry,
// while a bare folder does not appear. A file that cannot be opened fails the test and enters the
// tree with empty bytes.
Tree ReadTree(const QString& root) {
    Tree tree;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        tree[QDir(root).relativeFilePath(path).toStdString()] = file.readAll();
    }
    return tree;
}

Tree Expected(const std::map<std::string, int>& files) {
    Tree tree;
    for (const auto& [name, size] : files)
        tree[name] = Pattern(size);
    return tree;
}

class ClientDownloadsSeveral : public ClientSelection {
protected:
    QString RateLine() const { return Control<QLabel>(m_client.get(), "rate")->text(); }
    void SelectAllAndDownload() {
        // The order matters: Alt+S moves the focus to the list, where Ctrl+A then selects the
        // entries, and Alt+W starts the download of what is selected.
        Press(Qt::Key_S, Qt::AltModifier);
        Press(Qt::Key_A, Qt::ControlModifier);
        Press(Qt::Key_W, Qt::AltModifier);
    }
    // Both conditions are needed. A box can appear while the set is still being wound up: when the
    // server stops, its notice comes before the summary, and waiting for a box alone could return
    // between the two.
    bool Ended() {
        return SpinUntil(
            [&] { return !m_client->m_boxes.m_shown.empty() && !m_client->IsFetchingSeveral(); });
    }
};

// The tree mixes what could go wrong with paths and sizes: the same file name in two folders, a
// folder whose name begins with another's, deeper nesting, an empty file, a name with a space and
// a UTF-8 letter, and one file much larger than the others.
TEST_F(ClientDownloadsSeveral, ANestedTreeArrivesWholeWithOneBoxAtTheEnd) {
    // Distinct sizes: a file in another's place would show.
    const std::map<std::string, int> files = {
        {"photos/2024/a.jpg", 3000},
        {"photos/2025/a.jpg", 2500},
        {"photos/2025/deep/er/b.bin", 5000},
        {"photos2/c.txt", 9},
        {"empty.txt", 0},
        {"na me \xC3\xA9.txt", 29},
        {"big.bin", 300 * 1024 + 5},
    };
    Connect(StartServer(files), int(files.size()));
    SelectAllAndDownload();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(m_client->m_boxes.Texts(),
              std::vector<std::string>{"All 7 files were downloaded successfully."});
    EXPECT_EQ(m_client->m_boxes.m_shown[0].type, unsigned(MB_OK));
    // Comparing whole trees finds a missing file, swapped contents and a leftover .part in one
    // step.
    EXPECT_EQ(ReadTree(m_downloadDir.path()), Expected(files));
    // The window is as before the set: its folder, its controls, no line.
    EXPECT_EQ(m_client->DownloadFolder(), m_downloadDir.path().toStdString());
    EXPECT_TRUE(Enabled(m_client.get(), "1007"));
    EXPECT_TRUE(Enabled(m_client.get(), "1004"));
    EXPECT_EQ(RateLine(), QString());
    EXPECT_FALSE(m_client->IsDownloading());
}

TEST_F(ClientDownloadsSeveral, AFileThatCannotBeMadeIsNamedAndTheOthersArrive) {
    const std::map<std::string, int> files = TenFiles();
    // A folder where f3 is to be made.
    ASSERT_TRUE(QDir(m_downloadDir.path()).mkdir(QStringLiteral("f3")));
    Connect(StartServer(files), 10);
    SelectAllAndDownload();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(m_client->m_boxes.Texts(),
              std::vector<std::string>{
                  "9 of 10 files were downloaded.\n\nf3: the file could not be created"});
    EXPECT_EQ(m_client->m_boxes.m_shown[0].type, unsigned(MB_OK | MB_ICONERROR));
    // Why, below the box's text.
    EXPECT_EQ(m_client->m_boxes.m_shown[0].informative, "f3 cannot be created in " +
                                                            m_downloadDir.path().toStdString() +
                                                            ": Is a directory.");
    // Refused before it was asked for: no .part either.
    Tree expected = Expected(files);
    // The folder f3 itself is no entry of the tree that was read, so erasing the file is enough;
    // an f3.part would still make the two differ.
    expected.erase("f3");
    EXPECT_EQ(ReadTree(m_downloadDir.path()), expected);
}

TEST_F(ClientDownloadsSeveral, ALinkInAFilesPlaceIsNotFetchedInTheWordsOfTheCommandLine) {
    const std::map<std::string, int> files = {{"a", 10}, {"b", 20}, {"c", 30}};
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    // The link stands in the download folder and points to a file that does not exist. A write
    // that followed it would create that file, which is what the check of `elsewhere` looks for.
    ASSERT_TRUE(QFile::link(elsewhere.filePath("b"), Downloaded("b")));
    Connect(StartServer(files), 3);
    SelectAllAndDownload();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(m_client->m_boxes.Texts(),
              std::vector<std::string>{"2 of 3 files were downloaded.\n\n'b' is not fetched: b is "
                                       "a symbolic link, not followed"});
    EXPECT_FALSE(QFileInfo::exists(elsewhere.filePath("b"))) << "nothing written through it";
    EXPECT_TRUE(QFileInfo::exists(Downloaded("a")));
    EXPECT_TRUE(QFileInfo::exists(Downloaded("c")));
}

TEST_F(ClientDownloadsSeveral, ALostConnectionEndsTheSetAndSaysWhatDidNotCome) {
    const std::map<std::string, int> files = {
        {"a", 100}, {"b", 200}, {"c", 5000}, {"d", 300}, {"e", 400}};
    Connect(StartServer(files), 5);
    m_server->m_bHoldChunks = true;
    SelectAllAndDownload();
    // Served chunk by chunk until the third file has begun to arrive.
    ASSERT_TRUE(SpinUntil([&] {
        // The line alone would switch as soon as the third file is current; a position above 0
        // means bytes of it have arrived. The test comes before serving, so no further chunk is
        // released once this holds and c stays incomplete.
        if (RateLine().startsWith(QStringLiteral("File 3 of 5")) && m_client->GetProgressPos() > 0)
            return true;
        m_server->ServeOneHeldChunk();
        return false;
    }));
    // The answer is queued before the click, because stopping the server asks its question during
    // the click.
    m_server->m_boxes.m_answers.push_back(IDYES);
    Click(m_server.get(), "1007");
    ASSERT_TRUE(Ended());
    // Two boxes in this order: the server's stop, then the summary. Its numbers add up to the set:
    // a and b arrived, c was cut, d and e were never requested, 2 + 1 + 2 = 5.
    EXPECT_EQ(
        m_client->m_boxes.Texts(),
        (std::vector<std::string>{kText107, "2 of 5 files were downloaded.\n\nc: the connection "
                                            "ended\n\n2 files were not requested: the connection "
                                            "ended."}));
    const Tree got = ReadTree(m_downloadDir.path());
    EXPECT_EQ(got.at("a"), Pattern(100));
    EXPECT_EQ(got.at("b"), Pattern(200));
    EXPECT_EQ(got.count("d") + got.count("e"), 0u);
    // As with one file, what came of the cut one is kept, to be resumed.
    EXPECT_EQ(got.count("c"), 0u);
    ASSERT_EQ(got.count("c.part"), 1u);
    // How much of c arrived depends on the moment of the stop, so the check asks for a true
    // beginning of the content and not for a fixed length.
    EXPECT_TRUE(Pattern(5000).startsWith(got.at("c.part")));
    EXPECT_FALSE(m_client->IsConnected());
    EXPECT_EQ(RateLine(), QString());
}

TEST_F(ClientDownloadsSeveral, TheLineShowsWhichFileTheRateAndTheTimeLeft) {
    struct Case {
        int selected;
        const char* pattern;
    };
    const Case cases[] = {
        {1, R"(^\d+(\.\d)? (B|KiB|MiB)/s, \d+:\d\d left$)"},
        {3, R"(^File 1 of 3: \d+(\.\d)? (B|KiB|MiB)/s, \d+:\d\d left$)"},
    };
    // Only the first file is large enough to be sampled on the way; the two of 10 bytes are there
    // to make it a set of three.
    Connect(StartServer({{"a", 400 * 1024}, {"b", 10}, {"c", 10}}), 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected);
        // The box of the round before would otherwise end the wait at the bottom of this loop at
        // once.
        m_client->m_boxes.m_shown.clear();
        m_server->m_bHoldChunks = true;
        ClickRow(List(), 0);
        if (c.selected > 1)
            ClickRow(List(), c.selected - 1, Qt::ShiftModifier);
        Click(m_client.get(), "1007");
        ASSERT_TRUE(SpinUntil([&] { return !m_server->m_held.empty(); }));
        // Nothing has arrived yet, so no rate is known: a single file shows an empty line, a set
        // just its place in the count.
        EXPECT_EQ(RateLine(), c.selected > 1 ? QStringLiteral("File 1 of 3") : QString());
        // A chunk every few milliseconds, as a slow network brings them, until
        // the line has sampled the rate (the file has chunks for seconds).
        const QRegularExpression shown(QString::fromLatin1(c.pattern));
        QElapsedTimer served;
        served.start();
        // The time bound turns a line that never takes the expected form into a failure below
        // instead of an endless loop.
        while (!shown.match(RateLine()).hasMatch() && served.elapsed() < kWaitMs) {
            m_server->ServeOneHeldChunk();
            // Waiting this way runs the event loop, without which the client could neither receive
            // the chunk nor update its line.
            QTest::qWait(5);
        }
        EXPECT_TRUE(shown.match(RateLine()).hasMatch()) << RateLine().toStdString();
        m_server->ReleaseHeldChunks();
        ASSERT_TRUE(SpinUntil(
            [&] { return !m_client->m_boxes.m_shown.empty() && !m_client->IsFetchingSeveral(); }));
        EXPECT_EQ(RateLine(), QString());
        // Each round is to fetch into an empty folder. In the first one b and c were not
        // downloaded, and removing a missing file merely returns false.
        for (const char* name : {"a", "b", "c"})
            QFile::remove(Downloaded(name));
    }
}

TEST(TransferRateLine, SaysWhatIsKnown) {
    struct Case {
        size_t number, count;
        double rate;
        bool known;
        uint64_t remaining;
        const char* line;
    };
    // The time left is remaining / rate: 6100 MiB at 25 MiB/s are 244 s, shown as 4:04, and 3700 s
    // become 1:01:40 with hours. One byte at 1000 B/s takes a thousandth of a second and is
    // rounded up to 0:01. A rate of 0 leaves out both rate and time, an unknown remainder leaves
    // out the time, and a count of 1 the file number.
    const Case cases[] = {
        {1, 1, 0, true, 1000, ""},
        {2, 5, 0, true, 1000, "File 2 of 5"},
        {1, 1, 512, true, 1024, "512 B/s, 0:02 left"},
        {1, 1, 1536, false, 0, "1.5 KiB/s"},
        {3, 4, 25.0 * 1024 * 1024, true, 100ull * 1024 * 1024 * 61,
         "File 3 of 4: 25 MiB/s, 4:04 left"},
        {1, 1, 1024 * 1024, true, 3700ull * 1024 * 1024, "1.0 MiB/s, 1:01:40 left"},
        {1, 1, 1000, true, 1, "1000 B/s, 0:01 left"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CTransferRate::Line(c.number, c.count, c.rate, c.known, c.remaining), c.line);
}

TEST(TransferRate, FollowsTheLastSecondsOfSamples) {
    using namespace std::chrono_literals;
    CTransferRate rate;
    // The times are made up from a fixed start and handed in, so the test needs no waiting and
    // does not depend on the machine's speed.
    const auto t0 = CTransferRate::Clock::time_point{};
    EXPECT_EQ(rate.BytesPerSecond(), 0);
    rate.Sample(t0, 0);
    // 1000 bytes in 100 ms would come to 10000 B/s, but such a short span still has to report 0.
    rate.Sample(t0 + 100ms, 1000);
    EXPECT_EQ(rate.BytesPerSecond(), 0) << "too short a span to tell";
    // The second argument is the running total, not an increment: 10000 bytes after one second
    // give 10000 B/s.
    rate.Sample(t0 + 1s, 10000);
    EXPECT_DOUBLE_EQ(rate.BytesPerSecond(), 10000);
    // Slower now: after a few seconds only the new speed counts.
    for (int s = 2; s <= 10; ++s)
        rate.Sample(t0 + s * 1s, 10000 + uint64_t(s - 1) * 100);
    // The total grows from 10000 at 1 s to 10900 at 10 s, 900 bytes in 9 s. Averaged from the
    // start it would be 1090 B/s, so a result of 100 shows that the fast first second has dropped
    // out.
    EXPECT_DOUBLE_EQ(rate.BytesPerSecond(), 100);
}

} // namespace
