// The browser port on the test's own event loop against raw sockets: the
// token, files that changed since they were listed, who is admitted, and
// peers that send too much or never read.
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EventLoopWait.h"
#include "LeakCheckedTest.h"
#include "RawPeer.h"
#include "WebShare.h"
#include "WebTexts.h"

using namespace qbxtest;

namespace {

// Each test writes files into a temporary folder, starts a CWebShare on them and speaks HTTP to it
// through RawPeer. Server and test share one thread, so a wait has to run the event loop, or the
// share could neither accept nor answer. What the share reports comes back through a callback into
// one list of events, which the tests count by kind and compare as text. Limits, admission and
// allowed clients are set before the start they are meant for. The log texts are also checked
// alone, from events built by hand.
struct SReply {
    int status = 0;
    std::string head;
    std::string body;
    bool ended = false;
};

// Counts admissions, and refuses every one when told to.
class CCountingAdmission : public IWebAdmission {
public:
    bool MayAdmit(uint32_t) override { return !refuseAll; }
    void Joined(uint32_t) override { ++joined; }
    void Left(uint32_t) override { ++left; }
    bool refuseAll = false;
    int joined = 0;
    int left = 0;
};

class WebShareTest : public LeakCheckedTest {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = m_dir.filePath(QString::fromStdString(name)).toStdString();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anyone gets the path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Port 0 leaves the choice to the system, so tests must ask Port() after this. A failed
    // assertion here only leaves this helper, not the test that called it.
    void Start(const std::vector<std::string>& paths) {
        const CStatus started = m_share.Start(0, paths);
        ASSERT_TRUE(started.Ok()) << started.Failure().Text();
    }

    std::string Page() const { return m_share.PagePath(); }
    // The shared folder's name, as the page's names begin.
    std::string Top() const { return m_dir.path().section('/', -1).toStdString(); }

    // One request on a connection of its own, read until the server closes it.
    SReply Get(const std::string& target, const std::string& extra = "") {
        RawPeer peer;
        EXPECT_TRUE(peer.Open(m_share.Port()));
        // "Connection: close" is what ends the wait in ReadReply. `extra` must be whole header
        // lines, each with its own line end, because the blank line follows it directly.
        EXPECT_TRUE(peer.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                              extra + "\r\n"));
        return ReadReply(peer);
    }

    static SReply ReadReply(RawPeer& peer) {
        SReply reply;
        // On a timeout `ended` stays false, and whatever has arrived is still parsed below.
        reply.ended = SpinUntil([&peer] { return !peer.Pump(); });
        const std::string& all = peer.Received();
        const size_t end = all.find("\r\n\r\n");
        // "HTTP/1.1 " is 9 characters, so the three digits start at index 9. Without such a line
        // the status stays 0, which no test takes for an answer.
        if (all.rfind("HTTP/1.1 ", 0) == 0)
            reply.status = std::stoi(all.substr(9, 3));
        // With no blank line `end` is npos, so the head takes everything and the body stays empty.
        reply.head = all.substr(0, end);
        reply.body = end == std::string::npos ? "" : all.substr(end + 4);
        return reply;
    }

    int Count(SWebEvent::Kind kind) const {
        int n = 0;
        for (const SWebEvent& event : m_events)
            n += event.kind == kind;
        return n;
    }

    QTemporaryDir m_dir;
    // Declared before m_share and so destroyed after it: the callback writes here for as long as
    // the share lives.
    std::vector<SWebEvent> m_events;
    CWebShare m_share{[this](const SWebEvent& event) { m_events.push_back(event); }};
};

TEST_F(WebShareTest, OnlyTheTokenOpensThePageAndTheFiles) {
    const std::string a = Write("a.txt", "alpha");
    Start({a});
    // Holds the token as it is now; after RenewToken this string is out of date and Page() must be
    // asked again.
    const std::string file = Page() + "f/" + Top() + "/a.txt";
    EXPECT_EQ(Get(file).body, "alpha");
    const std::string without[] = {"/",
                                   "/t/",
                                   "/t/x/",
                                   "/a.txt",
                                   "/t//f/" + Top() + "/a.txt",
                                   "/t/" + std::string(22, 'A') + "/"};
    for (const std::string& target : without)
        EXPECT_EQ(Get(target).status, 404) << target;
    // Six refusals above, one event: those that follow the first within the second are not logged
    // on their own.
    EXPECT_EQ(Count(SWebEvent::Kind::withoutToken), 1) << "at most one a second";

    m_share.RenewToken();
    EXPECT_EQ(Get(file).status, 404) << "the old token is gone";
    EXPECT_EQ(Get(Page() + "f/" + Top() + "/a.txt").body, "alpha");
    // The page's path without its closing slash still carries the valid token, so it is redirected
    // and not answered with 404.
    EXPECT_EQ(Get(Page().substr(0, Page().size() - 1)).status, 301);
}

TEST_F(WebShareTest, AThousandRequestsWithoutTheTokenLogAtMostALineASecond) {
    const std::string a = Write("a.txt", "alpha");
    Start({a});
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        RawPeer peer;
        ASSERT_TRUE(peer.Open(m_share.Port()));
        ASSERT_TRUE(
            peer.Send("GET /t/guess" + std::to_string(i) + "/ HTTP/1.1\r\nHost: t\r\n\r\n"));
        // This request does not ask for a close, so the wait is for the end of the head and Pump's
        // result is not needed.
        ASSERT_TRUE(SpinUntil([&peer] {
            peer.Pump();
            return peer.Received().find("\r\n\r\n") != std::string::npos;
        }));
    }
    // The cast cuts off the fraction: a run of 2.7 seconds gives 2, and the bound below allows 3
    // lines, as at 0, 1 and 2 seconds.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    const int lines = Count(SWebEvent::Kind::withoutToken);
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, seconds.count() + 1);
    // An event stands for itself and the others it mentions: with othersSince 41 it accounts for
    // 42 requests. Refusals after the last line are not told yet, so the sum may stay below 1000.
    uint32_t told = 0;
    for (const SWebEvent& event : m_events)
        told += 1 + event.othersSince;
    EXPECT_LE(told, 1000u) << "no request is counted twice";
    EXPECT_EQ(WebEventText(m_events.front()),
              "A browser at 127.0.0.1 asked for an address without this server's token.");
}

TEST_F(WebShareTest, AFileReplacedSinceItWasListedIsRefused) {
    const std::string a = Write("a.txt", "alpha");
    const std::string b = Write("b.txt", "beta");
    Start({a, b});
    // The name a.txt still opens, but leads to another file, "beta" in place of "alpha", and b.txt
    // is gone.
    ASSERT_EQ(rename(b.c_str(), a.c_str()), 0);
    const SReply file = Get(Page() + "f/" + Top() + "/a.txt");
    EXPECT_EQ(file.status, 409);
    // Fatal on a mismatch, because back() on an empty list would be undefined.
    ASSERT_EQ(Count(SWebEvent::Kind::refused), 1);
    EXPECT_EQ(WebEventText(m_events.back()), "A browser at 127.0.0.1 cannot have " + Top() +
                                                 "/a.txt: it was replaced since it was shared.");

    // In a ZIP the archive ends short of its length, so that no browser
    // takes it for whole.
    const SReply zip = Get(Page() + "z/");
    EXPECT_EQ(zip.status, 200);
    EXPECT_TRUE(zip.ended);
    const size_t at = zip.head.find("Content-Length: ");
    // Must stop the test here: npos + 16 would wrap round to 15 and read a number from the wrong
    // place.
    ASSERT_NE(at, std::string::npos);
    // "Content-Length: " is 16 characters, and stoull stops at the line end after the digits.
    EXPECT_LT(zip.body.size(), std::stoull(zip.head.substr(at + 16)));
    // One event from the single file and one from the whole archive, although both of its files
    // have changed.
    EXPECT_EQ(Count(SWebEvent::Kind::refused), 2);
}

TEST_F(WebShareTest, OversizedRequestsAreRefusedAndCostNoMore) {
    const std::string a = Write("a.txt", "alpha");
    Start({a});
    struct Case {
        const char* what;
        std::string request;
    } cases[] = {
        {"a request line of 1 MiB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n"},
        {"10,000 headers",
         [] {
             std::string r = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 10000; ++i)
                 r += "X-" + std::to_string(i) + ": v\r\n";
             return r + "\r\n";
         }()},
        {"a body on a page",
         "POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x')},
    };
    // The last case announces 1,000,000 bytes but sends 1,000, so the refusal cannot wait for the
    // whole body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawPeer peer;
        ASSERT_TRUE(peer.Open(m_share.Port()));
        // The server may close before it has read all of it.
        peer.SendSome(c.request, std::chrono::milliseconds(2000));
        const SReply reply = ReadReply(peer);
        EXPECT_TRUE(reply.ended);
        // A connection closed without any answer fails here too, since its status is 0.
        EXPECT_GE(reply.status, 400) << reply.head;
    }
    EXPECT_EQ(Get(Page() + "f/" + Top() + "/a.txt").body, "alpha") << "the server goes on";
    EXPECT_TRUE(SpinUntil([this] { return m_share.OpenConnections() == 0; }));
}

TEST_F(WebShareTest, AClientThatNeverReadsHoldsNobodyAndIsDroppedAtTheStallBound) {
    // 32 MiB, meant to be far more than the sockets buffer, so that the reply cannot be finished
    // while the peer reads nothing.
    const std::string big = Write("big", std::string(32 << 20, 'x'));
    const std::string a = Write("a.txt", "alpha");
    m_share.SetStallTimeoutMs(1000);
    Start({big, a});
    RawPeer stalled;
    ASSERT_TRUE(stalled.Open(m_share.Port(), 4096));
    ASSERT_TRUE(stalled.Send("GET " + Page() + "f/" + Top() + "/big HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The download has begun before the other clients come. Nothing calls Pump on `stalled`, so
    // its bytes stay unread.
    ASSERT_TRUE(SpinUntil([this] { return Count(SWebEvent::Kind::download) == 1; }));
    // Served meanwhile, whole.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Get(Page() + "f/" + Top() + "/a.txt").body, "alpha");
    // The three finished requests are gone from the count; only the stalled one is left.
    EXPECT_EQ(m_share.OpenConnections(), 1);
    EXPECT_TRUE(SpinUntil([this] { return m_share.OpenConnections() == 0; }))
        << "the stalled client is closed";
}

TEST_F(WebShareTest, AdmissionBoundsAndAllowedClients) {
    const std::string a = Write("a.txt", "alpha");
    m_share.Bounds().SetMaxPerAddress(2);
    Start({a});
    RawPeer first, second, third;
    ASSERT_TRUE(first.Open(m_share.Port()));
    ASSERT_TRUE(second.Open(m_share.Port()));
    // Connections are accepted in the event loop, so both must be counted before the third tries,
    // or it might not be the one past the bound.
    ASSERT_TRUE(SpinUntil([this] { return m_share.OpenConnections() == 2; }));
    ASSERT_TRUE(third.Open(m_share.Port()));
    EXPECT_TRUE(third.WaitForClose()) << "past the bound from one address";
    first.Close();
    // Get needs the second place, so the server must have noticed the close first.
    ASSERT_TRUE(SpinUntil([this] { return m_share.OpenConnections() == 1; }));
    EXPECT_EQ(Get(Page() + "f/" + Top() + "/a.txt").body, "alpha") << "a place is free again";
    m_share.Stop();
    EXPECT_EQ(m_share.OpenConnections(), 0) << "stopping closes every connection";
    // The test never closed `second`, so this close comes from Stop.
    EXPECT_TRUE(second.WaitForClose());

    // Given an admission of its own, the listener asks it and tells it.
    CCountingAdmission admission;
    m_share.SetAdmission(&admission);
    Start({a});
    EXPECT_EQ(Get(Page() + "f/" + Top() + "/a.txt").body, "alpha");
    admission.refuseAll = true;
    RawPeer refused;
    ASSERT_TRUE(refused.Open(m_share.Port()));
    EXPECT_TRUE(refused.WaitForClose());
    m_share.Stop();
    // Only the Get was admitted; the refused connection counts neither as joined nor as left. Both
    // are read after Stop, when no connection is open any more.
    EXPECT_EQ(admission.joined, 1);
    EXPECT_EQ(admission.left, 1);
    // `admission` is local while the share belongs to the fixture and outlives it, so the pointer
    // must be taken back before the test ends.
    m_share.SetAdmission(nullptr);

    CAddressFilter others;
    std::string reason;
    ASSERT_TRUE(others.Add("10.0.0.0/8", reason));
    m_share.SetAllowedClients(others);
    Start({a});
    RawPeer outsider;
    ASSERT_TRUE(outsider.Open(m_share.Port()));
    EXPECT_TRUE(outsider.WaitForClose());
    ASSERT_EQ(Count(SWebEvent::Kind::notAllowed), 1);
    EXPECT_EQ(WebEventText(m_events.back()),
              "A browser's connection from 127.0.0.1 is refused: the address is not among the "
              "allowed clients.");
}

SWebEvent Event(SWebEvent::Kind kind, uint32_t address, std::string name, uint64_t from = 0,
                uint32_t others = 0) {
    SWebEvent event;
    event.kind = kind;
    // The first number of the address is in the highest byte: 0xC0A8011F is C0.A8.01.1F, or
    // 192.168.1.31.
    event.address = address;
    event.name = std::move(name);
    event.from = from;
    event.othersSince = others;
    return event;
}

TEST(WebTexts, LogLines) {
    using Kind = SWebEvent::Kind;
    // An offset of 0 and a count of 0 add nothing to the line, and an empty folder name means
    // everything shared. A line break in a name is written as a backslash and an n, so one event
    // stays one line.
    const std::pair<SWebEvent, const char*> cases[] = {
        {Event(Kind::download, 0xC0A8011F, "photos/a.jpg"),
         "A browser at 192.168.1.31 downloads photos/a.jpg."},
        {Event(Kind::download, 0xC0A8011F, "photos/a.jpg", 1024),
         "A browser at 192.168.1.31 downloads photos/a.jpg from byte 1024."},
        {Event(Kind::folderDownload, 0xC0A8011F, "photos/2024"),
         "A browser at 192.168.1.31 downloads photos/2024 as a zip."},
        {Event(Kind::folderDownload, 0xC0A8011F, ""),
         "A browser at 192.168.1.31 downloads every shared file as a zip."},
        {Event(Kind::withoutToken, 0x0A000001, "", 0, 41),
         "A browser at 10.0.0.1 asked for an address without this server's token. (41 more "
         "before it)"},
        {Event(Kind::download, 0x0A000001, "a\nb"), "A browser at 10.0.0.1 downloads a\\nb."},
    };
    for (const auto& [event, line] : cases)
        EXPECT_EQ(WebEventText(event), line);
}

} // namespace
