// The client window's downloads that resume a .part, check the server's
// checksum and show the server's refusal, driven through its widgets.
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <gtest/gtest.h>

#include "ByteRelay.h"
#include "ClientWindowFixture.h"
#include "QBXClientTexts.h"

using namespace qbxtest;

namespace {

const QString kOfferEntry = QStringLiteral("Offer resume and checksums");
const std::string kText111 = LoadClientText(IDS_DOWNLOAD_SUCCEEDED);
const std::string kDamaged = "The file arrived damaged: its checksum does not match.";
const std::string kRefused = "The file cannot be opened on the server: it is no longer there.";

// 10000 bytes reach past both the 5000 of the prepared .part and the 4096 a resume starts from, so
// a resumed download still has 5904 bytes to fetch.
constexpr int kSize = 10000;

class ClientResume : public ClientWindow {
protected:
    // A failing ASSERT returns from this helper alone: the failure is recorded, but the calling
    // test goes on. The size check also catches a short write.
    void WriteFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // The marker stands in for a file that cannot be opened, so the comparisons tell a missing
    // file from an empty one.
    QByteArray Read(const QString& path) const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Hidden files are listed as well, so that nothing a download leaves behind is overlooked.
    // Sorting by name gives the comparisons a fixed order.
    QStringList DownloadFolder() const {
        return QDir(m_downloadDir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    // Selects the first entry, presses Download and waits for the one box.
    void DownloadFirst() {
        Select(0);
        Click(m_client.get(), "1007");
        // Any box counts, also one shown earlier: with m_shown not empty beforehand, this wait
        // would end at once and prove nothing about the download.
        ASSERT_TRUE(SpinUntil([&] { return !m_client->m_boxes.m_shown.empty(); }));
    }
};

TEST_F(ClientResume, TheOfferIsAMenuEntryCheckedByDefaultAndRemembered) {
    EXPECT_TRUE(m_client->GetOfferExtension());
    bool shownChecked = false;
    // shownChecked receives the state the menu displayed before the pick toggled it, so it is true
    // here although the setting is off right after.
    ASSERT_TRUE(PickFromContextMenu(m_client.get(), kOfferEntry, &shownChecked));
    EXPECT_TRUE(shownChecked);
    EXPECT_FALSE(m_client->GetOfferExtension());

    // A new start finds it off, and turning it on again is remembered too.
    auto again = std::make_unique<CTestClientDlg>();
    EXPECT_FALSE(again->GetOfferExtension());
    ASSERT_TRUE(PickFromContextMenu(again.get(), kOfferEntry, &shownChecked));
    EXPECT_FALSE(shownChecked);
    EXPECT_TRUE(again->GetOfferExtension());
    // A further new window has to find the setting stored; asking `again` once more would show
    // only its own state.
    EXPECT_TRUE(CTestClientDlg().GetOfferExtension());
    // The other remembered entry is left alone.
    EXPECT_FALSE(CTestClientDlg().IsOneRequestAtATime());
}

// A .part of 5000 bytes: with the offer the download goes on from 4096 (the
// bar starts there); without it the .part starts over. Either way the whole
// file arrives under its name and the .part is gone.
TEST_F(ClientResume, APartFileIsResumedOnlyWithTheOffer) {
    struct Case {
        bool offer;
        uint32_t startsAt;
    };
    for (const Case& c : {Case{true, 4096}, Case{false, 0}}) {
        SCOPED_TRACE(c.offer ? "offer" : "strict");
        // The settings are cleared before the window is made, so that each round starts with the
        // offer on, its default.
        ForgetClientSettings();
        m_server.reset();
        m_client = std::make_unique<CTestClientDlg>();
        m_client->show();
        m_client->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_client.get(), qbxtest::kWaitMs));
        // Without this, the copy from the first round could satisfy the content check of the
        // second.
        QFile::remove(Downloaded("a.bin"));
        if (!c.offer) {
            ASSERT_TRUE(PickFromContextMenu(m_client.get(), kOfferEntry));
        }
        // The 5000 bytes are the true beginning of the served content. Resumed at 4096, the kept
        // bytes and the fetched ones therefore join into exactly Pattern(kSize).
        WriteFile(Downloaded("a.bin.part"), Pattern(kSize).left(5000));

        Connect(StartServer({{"a.bin", kSize}}), 1);
        // Set after the list has arrived and before Download is pressed, so the progress can be
        // read while the file's first chunk is still held back.
        m_server->m_bHoldChunks = true;
        Select(0);
        Click(m_client.get(), "1007");
        ASSERT_TRUE(SpinUntil([&] { return !m_server->m_held.empty(); }));
        EXPECT_EQ(m_client->GetProgressUpper(), uint32_t(kSize));
        EXPECT_EQ(m_client->GetProgressPos(), c.startsAt);
        const auto* bar = Control<QProgressBar>(m_client.get(), "1008");
        // The bar has a scale of its own, so the position is converted and cut to a whole number:
        // with a maximum of 100, 4096 of 10000 would give 40. The product is formed in 64 bits, so
        // it cannot overflow.
        EXPECT_EQ(bar->value(), int(c.startsAt * uint64_t(bar->maximum()) / kSize));

        m_server->m_bHoldChunks = false;
        m_server->ReleaseHeldChunks();
        ASSERT_TRUE(SpinUntil([&] { return !m_client->m_boxes.m_shown.empty(); }));
        EXPECT_EQ(m_client->m_boxes.Texts(), std::vector<std::string>{kText111});
        EXPECT_EQ(Read(Downloaded("a.bin")), Pattern(kSize));
        EXPECT_EQ(DownloadFolder(), QStringList{"a.bin"});
        Click(m_client.get(), "1003");
    }
}

TEST_F(ClientResume, AByteFlippedOnTheWayIsDamagedAndTheOldCopyStays) {
    const int port = StartServer({{"a.bin", kSize}});
    ASSERT_NE(port, 0);
    const QByteArray content = Pattern(kSize);
    // The 16 bytes given to the relay come from offset 6000 of the content, so they are file data
    // and not part of the file's name or the list.
    ByteRelay relay(uint16_t(port), {content.mid(6000, 16).toStdString()});
    ASSERT_TRUE(relay.Listening());
    WriteFile(Downloaded("a.bin"), "the old copy");
    Connect(relay.Port(), 1);

    DownloadFirst();
    // Checked first, so that the damage reported below is known to come from a byte that was
    // really changed.
    EXPECT_TRUE(relay.Flipped());
    ASSERT_EQ(m_client->m_boxes.m_shown.size(), 1u);
    EXPECT_EQ(m_client->m_boxes.m_shown[0].text, kDamaged);
    EXPECT_EQ(m_client->m_boxes.m_shown[0].type, unsigned(MB_OK | MB_ICONERROR));
    EXPECT_EQ(Read(Downloaded("a.bin")), QByteArray("the old copy"));
    EXPECT_EQ(DownloadFolder(), QStringList{"a.bin"}) << "no .part is kept";
    EXPECT_TRUE(m_client->IsConnected());
    Click(m_client.get(), "1003");
}

TEST_F(ClientResume, AFileGoneFromTheServerIsRefusedWithItsReasonAndLeavesNothing) {
    Connect(StartServer({{"a.bin", kSize}}), 1);
    // The file goes after its entry was listed: the window can still select and request it, and
    // the refusal has to come from the server.
    ASSERT_TRUE(QFile::remove(m_sharedDir.filePath("a.bin")));

    DownloadFirst();
    ASSERT_EQ(m_client->m_boxes.m_shown.size(), 1u);
    EXPECT_EQ(m_client->m_boxes.m_shown[0].text, kRefused);
    EXPECT_EQ(m_client->m_boxes.m_shown[0].type, unsigned(MB_OK | MB_ICONERROR));
    EXPECT_EQ(DownloadFolder(), QStringList{}) << "no file, no .part";
    // The connection stays, and the window takes the next download.
    EXPECT_TRUE(Enabled(m_client.get(), "1007"));
    Click(m_client.get(), "1003");
}

TEST_F(ClientResume, InASetARefusedFileIsNamedInTheSummaryAndTheRestArrive) {
    Connect(StartServer({{"a.bin", 100}, {"b.bin", 200}, {"c.bin", 300}}), 3);
    // The middle one of three is taken away, so the arrival of c.bin shows that the set goes on
    // after a refusal.
    ASSERT_TRUE(QFile::remove(m_sharedDir.filePath("b.bin")));
    Select(0);
    ClickRow(List(), 2, Qt::ShiftModifier);
    Click(m_client.get(), "1007");
    ASSERT_TRUE(SpinUntil([&] { return !m_client->m_boxes.m_shown.empty(); }));
    // Comparing the whole vector also demands that there is one box: the refusal is worded into
    // the summary and gets no box of its own.
    EXPECT_EQ(m_client->m_boxes.Texts(),
              std::vector<std::string>{"2 of 3 files were downloaded.\n\nb.bin: cannot be "
                                       "opened on the server (it is no longer there)"});
    EXPECT_EQ(Read(Downloaded("a.bin")), Pattern(100));
    EXPECT_EQ(Read(Downloaded("c.bin")), Pattern(300));
    EXPECT_FALSE(QFile::exists(Downloaded("b.bin")));
    Click(m_client.get(), "1003");
}

} // namespace
