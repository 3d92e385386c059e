// The command-line program's own event dispatcher, driven through Qt's
// notifiers, timers, posted events and loops as the program drives it. It has
// to be installed before the application object exists, so this binary
// brings its own main.
#include "EventDispatcher.h"
#include "LeakCheckedTest.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <numeric>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EventLoopWait.h"

using qbxtest::kWaitMs;
using qbxtest::SpinFor;
using qbxtest::SpinUntil;

namespace {

// Long enough for a stray event to show on most runs; a slow machine makes
// the "nothing happens" checks weaker, never wrong.
constexpr int kQuietMs = 50;

// Null when the calling thread is served by a dispatcher of another type, or by none. The tests
// dereference the result unchecked and lean on SetUp having ruled that out.
CEventDispatcher* Dispatcher() {
    return dynamic_cast<CEventDispatcher*>(QAbstractEventDispatcher::instance());
}

class EventDispatcherTest : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so a wrong dispatcher is
        // reported once per test and not as a crash on a null pointer.
        ASSERT_NE(Dispatcher(), nullptr) << "the thread is served by another dispatcher";
    }
};

// Runs a real event loop (deferred deletes wait for one) until `done` holds.
bool ExecUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    // A condition that already holds returns without entering a loop, so nothing pending is
    // delivered in that case.
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    // The condition is polled every millisecond by a timer that itself runs on the dispatcher
    // under test. Code that changes the condition therefore needs no handle on this loop.
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(timeoutMs);
    loop.exec();
    // Asked once more, because the loop may have been ended by the guard: a timeout gives false
    // unless the condition came true in the meantime.
    return done();
}

// Keeps the loop away until every timer has fallen due, so that a single
// pass meets them all.
bool WaitUntilAllDue(const std::vector<const QTimer*>& timers) {
    // No events are processed here, so a due timer stays at 0 and cannot fire. A stopped timer
    // reports -1, which does not count as due, so the wait would run to its deadline and give
    // false. An empty list gives true at once.
    const QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        if (std::all_of(timers.begin(), timers.end(),
                        [](const QTimer* t) { return t->remainingTime() == 0; }))
            return true;
        std::this_thread::yield();
    }
    return false;
}

// Asks the kernel directly with a zero timeout, without going through the dispatcher, so a test
// can check an activation against the descriptor's real state.
bool Readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

// Ends at the first read that returns 0 (end of stream) or -1 (nothing left). The descriptor has
// to be non-blocking, or the last read would hang.
void Drain(int fd) {
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Large blocks go first, then single bytes, because a large write may be refused or cut short
// while a little room is left. It ends when even one byte is refused, so the descriptor has to be
// non-blocking and its reading end open.
void Fill(int fd) {
    const std::vector<char> block(65536, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
}

// HighNumber is a socket pair too; only the reader's descriptor number differs.
enum class Kind { SocketPair, Pipe, HighNumber };

// A non-blocking byte channel: `reader` gets what `writer` sends.
struct Channel {
    int reader = -1;
    int writer = -1;

    // Failures are reported with EXPECT because GoogleTest's ASSERT macros return from the
    // function, which a constructor does not allow. When creation fails both ends stay -1, and the
    // destructor skips them.
    explicit Channel(Kind kind = Kind::SocketPair) {
        int fds[2] = {-1, -1};
        if (kind == Kind::Pipe)
            EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        else
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        // pipe2 puts the reading end at index 0 and the writing end at index 1, so this order
        // matters for a pipe. For a socket pair either end could take either role.
        reader = fds[0];
        writer = fds[1];
        if (kind == Kind::HighNumber) {
            // Far past every descriptor in use, so the dispatcher's table grows.
            const int high = fcntl(reader, F_DUPFD_CLOEXEC, 700);
            // The kernel gives the lowest free number from 700 up: 700 itself, or 701 if 700 is
            // taken. The call fails if the process may not open that many descriptors. The
            // duplicate shares the open socket, so it is still non-blocking once the old number is
            // closed.
            EXPECT_GE(high, 700);
            ::close(reader);
            reader = high;
        }
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (reader >= 0)
            ::close(reader);
        CloseWriter();
    }

    void Send() const { EXPECT_EQ(::write(writer, "x", 1), 1); }
    // Tests call this early to produce an end of stream, and the destructor calls it again.
    // Resetting to -1 keeps that second call from closing a number the process may have given to
    // something else by then.
    void CloseWriter() {
        if (writer >= 0)
            ::close(writer);
        writer = -1;
    }
};

// Both ends of a loopback TCP connection, for urgent data.
struct TcpPair {
    int client = -1;
    int server = -1;

    // One thread can build both ends because the kernel completes the connection into the
    // listener's backlog, so connect returns before accept4 is called. The port is left at 0 for
    // the kernel to choose, and getsockname reads the choice back into addr for connect. Only the
    // server end is non-blocking.
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        EXPECT_GE(server, 0);
        ::close(listener);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
    ~TcpPair() {
        ::close(client);
        ::close(server);
    }
};

// A notifier with a count of its activations.
struct Watched {
    std::unique_ptr<QSocketNotifier> notifier;
    int fired = 0;

    Watched(int fd, QSocketNotifier::Type type)
        : notifier(std::make_unique<QSocketNotifier>(fd, type)) {
        // The slot holds `this`, so the object must stay where it was built; that is why copying
        // is deleted. Declare a Watched after the channel it watches, so that the notifier goes
        // before the descriptor is closed.
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { ++fired; });
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    void SetEnabled(bool enabled) { notifier->setEnabled(enabled); }
    // True if it fires no more while the loop runs a while.
    bool StaysQuiet() {
        // Compares with the count at the call, so activations from earlier steps do not matter.
        // Passing means only that nothing came within kQuietMs.
        const int before = fired;
        SpinFor(kQuietMs);
        return fired == before;
    }
    bool FiresAgain() {
        // Needs an activation newer than the call. Two calls in a row therefore show that a
        // descriptor is reported again and again, not just once when its state changes.
        const int before = fired;
        return SpinUntil([&] { return fired > before; });
    }
};

// Calls `onEvent` for posted events of its own type.
class Receiver : public QObject {
public:
    // The number is registered once, on the first call, and shared by all receivers. Events meant
    // for a Receiver have to be created with it, or event() hands them to QObject.
    static QEvent::Type Type() {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }
    explicit Receiver(std::function<void()> onEvent) : m_onEvent(std::move(onEvent)) {}

protected:
    bool event(QEvent* e) override {
        if (e->type() != Type())
            return QObject::event(e);
        m_onEvent();
        return true;
    }

private:
    std::function<void()> m_onEvent;
};

// Runs `action` on a thread of its own once this thread's loop is about to
// block, so the action has to wake it.
class WhenBlocked {
public:
    // The connection is made before the thread starts, and it goes to the dispatcher of the
    // constructing thread. Build the object on the thread whose loop is to be woken, before that
    // loop runs.
    explicit WhenBlocked(std::function<void()> action) {
        m_connection = QObject::connect(QAbstractEventDispatcher::instance(),
                                        &QAbstractEventDispatcher::aboutToBlock, [this] {
                                            // aboutToBlock can come many times during one wait,
                                            // and setting a promise a second time throws, so only
                                            // the first signal is passed on.
                                            if (!m_signalled) {
                                                m_signalled = true;
                                                m_blocking.set_value();
                                            }
                                        });
        m_thread = std::thread([this, action = std::move(action)] {
            // The result is ignored: if the loop has not announced a block within kWaitMs, the
            // action runs anyway, and the thread ends instead of hanging the join.
            m_blocking.get_future().wait_for(std::chrono::milliseconds(kWaitMs));
            action();
        });
    }
    WhenBlocked(const WhenBlocked&) = delete;
    WhenBlocked& operator=(const WhenBlocked&) = delete;
    ~WhenBlocked() {
        // Disconnecting first keeps a later aboutToBlock from reaching a destroyed object. The
        // join then waits for the action to finish, so whatever the action refers to must outlive
        // this object.
        QObject::disconnect(m_connection);
        m_thread.join();
    }

private:
    QMetaObject::Connection m_connection;
    bool m_signalled = false;
    std::promise<void> m_blocking;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------
// Socket notifiers

class NotifierKindTest : public EventDispatcherTest, public ::testing::WithParamInterface<Kind> {};

// The generator supplies the last part of the test name, for example
// Descriptors/NotifierKindTest.WriteFiresWhileThereIsRoom/Pipe. GoogleTest wants these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Descriptors, NotifierKindTest,
                         ::testing::Values(Kind::SocketPair, Kind::Pipe, Kind::HighNumber),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             switch (info.param) {
                             case Kind::SocketPair:
                                 return "SocketPair";
                             case Kind::Pipe:
                                 return "Pipe";
                             case Kind::HighNumber:
                                 return "HighNumber";
                             }
                             return "";
                         });

TEST_P(NotifierKindTest, ReadFiresWhileDataWaitsAndWhileEnabled) {
    Channel channel(GetParam());
    Watched read(channel.reader, QSocketNotifier::Read);
    EXPECT_TRUE(read.StaysQuiet()) << "nothing waits yet";

    channel.Send();
    ASSERT_TRUE(read.FiresAgain());
    EXPECT_TRUE(read.FiresAgain()) << "unread data keeps the descriptor ready";

    Drain(channel.reader);
    EXPECT_TRUE(read.StaysQuiet()) << "fired with nothing to read";

    read.SetEnabled(false);
    channel.Send();
    EXPECT_TRUE(read.StaysQuiet()) << "fired while disabled";
    read.SetEnabled(true);
    EXPECT_TRUE(read.FiresAgain()) << "data that waited while disabled";

    // Emptied first, so that only the closing can make the descriptor ready. On Linux an empty
    // pipe whose writer has gone reports a hang-up without the readable flag, so the dispatcher
    // has to count a hang-up as news for a Read notifier.
    Drain(channel.reader);
    channel.CloseWriter();
    EXPECT_TRUE(read.FiresAgain()) << "the end of the stream is news too";
}

TEST_P(NotifierKindTest, WriteFiresWhileThereIsRoom) {
    Channel channel(GetParam());
    // The table of descriptors grows for the write end too.
    if (GetParam() == Kind::HighNumber)
        std::swap(channel.reader, channel.writer);
    // For HighNumber the ends have just been swapped, which works because a socket pair is
    // two-way; the watched writer is now the one numbered 700 or more. Send and Drain still move
    // bytes from writer to reader.
    Watched write(channel.writer, QSocketNotifier::Write);
    ASSERT_TRUE(write.FiresAgain()) << "an empty buffer has room";

    Fill(channel.writer);
    EXPECT_TRUE(write.StaysQuiet()) << "fired with a full buffer";
    // The whole backlog is read, not a single byte, because the kernel may report a descriptor as
    // writable only once enough of its buffer is free.
    Drain(channel.reader);
    EXPECT_TRUE(write.FiresAgain()) << "room again";

    write.SetEnabled(false);
    EXPECT_TRUE(write.StaysQuiet()) << "fired while disabled";
    write.SetEnabled(true);
    EXPECT_TRUE(write.FiresAgain());
}

TEST_F(EventDispatcherTest, ReadAndWriteOnOneDescriptorComeAndGoApart) {
    Channel channel;
    const int fd = channel.reader; // a socket pair is two-way
    auto read = std::make_unique<Watched>(fd, QSocketNotifier::Read);
    Watched write(fd, QSocketNotifier::Write);

    ASSERT_TRUE(write.FiresAgain());
    EXPECT_EQ(read->fired, 0) << "room to write is no data to read";
    // This byte is not read anywhere in the test, so the descriptor stays readable to the end.
    // Each later silence of the reader must come from its being disabled, and each activation
    // needs no new data.
    channel.Send();
    ASSERT_TRUE(read->FiresAgain());

    write.SetEnabled(false);
    EXPECT_TRUE(read->FiresAgain()) << "reading stopped with writing";
    EXPECT_TRUE(write.StaysQuiet());

    write.SetEnabled(true);
    read->SetEnabled(false);
    EXPECT_TRUE(write.FiresAgain()) << "writing did not come back";
    EXPECT_TRUE(read->StaysQuiet());

    // Deleting a notifier withdraws its registration. The dispatcher has to drop the read interest
    // for this number and keep the write interest that the other notifier still has.
    read.reset();
    EXPECT_TRUE(write.FiresAgain()) << "writing went with the deleted reader";
    read = std::make_unique<Watched>(fd, QSocketNotifier::Read);
    EXPECT_TRUE(read->FiresAgain()) << "a new reader does not see the data still waiting";
}

TEST_F(EventDispatcherTest, ExceptionFiresOnUrgentDataOnly) {
    TcpPair tcp;
    Watched exception(tcp.server, QSocketNotifier::Exception);

    ASSERT_EQ(send(tcp.client, "a", 1, 0), 1);
    EXPECT_TRUE(exception.StaysQuiet()) << "fired on ordinary data";

    ASSERT_EQ(send(tcp.client, "u", 1, MSG_OOB), 1);
    ASSERT_TRUE(exception.FiresAgain()) << "urgent data went unnoticed";
    char urgent = 0;
    // The server socket is non-blocking, so recv may fail until the urgent byte has arrived; hence
    // the retry. The ordinary byte sent earlier stays unread, so the silence expected below is not
    // due to an empty socket.
    ASSERT_TRUE(SpinUntil([&] { return recv(tcp.server, &urgent, 1, MSG_OOB) == 1; }));
    EXPECT_EQ(urgent, 'u');
    EXPECT_TRUE(exception.StaysQuiet()) << "fired after the urgent byte was read";
}

// Each notifier, the first time it is heard, deletes the other one; both
// were ready when the loop polled, so one of them was on the list already.
TEST_F(EventDispatcherTest, NotifierDeletedByAnotherInTheSamePassHearsNothing) {
    // With one descriptor, reading and writing are ready together and the second event belongs to
    // the same number. With two, it belongs to another entry. The dispatcher has to forget the
    // deleted notifier in both arrangements.
    for (const bool sameDescriptor : {false, true}) {
        SCOPED_TRACE(sameDescriptor ? "read and write on one descriptor" : "two descriptors");
        Channel first;
        Channel second;
        first.Send();
        second.Send();
        std::unique_ptr<QSocketNotifier> notifiers[2];
        notifiers[0] = std::make_unique<QSocketNotifier>(first.reader, QSocketNotifier::Read);
        notifiers[1] =
            sameDescriptor
                ? std::make_unique<QSocketNotifier>(first.reader, QSocketNotifier::Write)
                : std::make_unique<QSocketNotifier>(second.reader, QSocketNotifier::Read);
        int fired = 0;
        for (const int i : {0, 1})
            QObject::connect(notifiers[i].get(), &QSocketNotifier::activated, [&, i] {
                ++fired;
                // The byte is left unread, so without disabling itself the surviving notifier
                // would fire in every pass and the count would say nothing about the deleted one.
                // Either may be heard first; the handler is symmetric, and the right total is 1
                // both ways.
                notifiers[i]->setEnabled(false);
                notifiers[1 - i].reset();
            });
        ASSERT_TRUE(SpinUntil([&] { return fired > 0; }));
        SpinFor(kQuietMs);
        EXPECT_EQ(fired, 1);
    }
}

// The first notifier heard closes the other's descriptor and gives its
// number to a new socket with a notifier of its own. The event the loop
// polled for the old socket must not reach the new notifier; the new
// socket's own data must, in a later pass.
TEST_F(EventDispatcherTest, ReusedDescriptorNumberHearsOnlyItsOwnEvents) {
    for (const bool oldGoesFirst : {true, false}) {
        SCOPED_TRACE(oldGoesFirst ? "old notifier deleted before the new one exists"
                                  : "old notifier deleted after the new one exists");
        Channel channels[2];
        Channel fresh;
        channels[0].Send();
        channels[1].Send();
        // The replacement socket has data before it is adopted, so its notifier is due an
        // activation of its own. Silence would mean a lost registration, not a lack of input.
        fresh.Send();
        std::unique_ptr<QSocketNotifier> old[2];
        std::unique_ptr<QSocketNotifier> reused;
        // Receives the queued call that marks the next pass. It is local to the round, so a call
        // still undelivered at the end is dropped with it.
        QObject context;
        bool nextPass = false;
        bool heardInSamePass = false;
        int reusedFired = 0;
        for (const int i : {0, 1}) {
            old[i] = std::make_unique<QSocketNotifier>(channels[i].reader, QSocketNotifier::Read);
            QObject::connect(old[i].get(), &QSocketNotifier::activated, [&, i] {
                old[i]->setEnabled(false);
                if (reused)
                    return;
                const int number = channels[1 - i].reader;
                if (oldGoesFirst)
                    old[1 - i].reset();
                // dup2 closes the old socket and puts the fresh one under the same number in one
                // step. The number still belongs to its Channel, which closes it later, while
                // `fresh` closes its own descriptor. The duplicate shares the non-blocking mode,
                // so Drain on it returns. A failed ASSERT here leaves only the lambda.
                ASSERT_EQ(dup2(fresh.reader, number), number);
                reused = std::make_unique<QSocketNotifier>(number, QSocketNotifier::Read);
                QObject::connect(reused.get(), &QSocketNotifier::activated, [&, number] {
                    // The flag is still false during the rest of the pass that polled the old
                    // socket. An activation seen before it turns true therefore came from the
                    // stale event.
                    heardInSamePass = heardInSamePass || !nextPass;
                    ++reusedFired;
                    Drain(number);
                });
                // In this order the old notifier withdraws while the new one is already registered
                // for the same number and type. A dispatcher that removed entries by number alone
                // would silence the new one, which the wait below would show.
                if (!oldGoesFirst)
                    old[1 - i].reset();
                // Posted events come first in the next pass.
                QMetaObject::invokeMethod(
                    &context, [&] { nextPass = true; }, Qt::QueuedConnection);
            });
        }
        ASSERT_TRUE(SpinUntil([&] { return reusedFired > 0; })) << "the new notifier is deaf";
        EXPECT_FALSE(heardInSamePass) << "heard the event of the closed socket";
    }
}

// A loop nested in one notifier's activation serves the other notifier,
// which was also ready when the outer pass polled; once the nested loop is
// over, the outer pass must not deliver that old news again.
TEST_F(EventDispatcherTest, LoopNestedInAnActivationLeavesNoStaleEvents) {
    Channel channels[2];
    channels[0].Send();
    channels[1].Send();
    std::unique_ptr<QSocketNotifier> notifiers[2];
    bool consumed[2] = {};
    int emptyActivations = 0;
    for (const int i : {0, 1}) {
        notifiers[i] = std::make_unique<QSocketNotifier>(channels[i].reader, QSocketNotifier::Read);
        QObject::connect(notifiers[i].get(), &QSocketNotifier::activated, [&, i] {
            // Tells real news from stale news. Say notifier 0 is heard first: it drains its byte
            // and nests a loop, in which notifier 1 drains the other. If the outer pass then still
            // delivered its saved event for notifier 1, nothing would be readable and
            // emptyActivations would become 1.
            if (!Readable(channels[i].reader)) {
                ++emptyActivations;
                return;
            }
            Drain(channels[i].reader);
            // Set before the nested loop starts, so that the second handler sees both sides as
            // consumed and does not nest a third loop.
            consumed[i] = true;
            if (!consumed[1 - i]) {
                EXPECT_TRUE(ExecUntil([&] { return consumed[1 - i]; }));
            }
        });
    }
    ASSERT_TRUE(SpinUntil([&] { return consumed[0] && consumed[1]; }));
    SpinFor(kQuietMs);
    EXPECT_EQ(emptyActivations, 0) << "activated with nothing to read";
}

// ---------------------------------------------------------------------------
// Timers

struct OrderCase {
    const char* name;
    std::vector<int> intervals;
    bool allDueAtOnce;
};

// The expected orders, by index, are 1, 2, 0 for the first case and 1, 3, 2, 0 for the second. In
// neither are the timers started in the order they are to fire, so serving them in registration
// order would fail.
const OrderCase kOrderCases[] = {
    {"served as they fall due", {30, 10, 20}, false},
    {"all due before the loop looks", {300, 1, 150, 2}, true},
};

TEST_F(EventDispatcherTest, SingleShotTimersFireOnceEachInDeadlineOrder) {
    for (const OrderCase& c : kOrderCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<QTimer>> timers;
        std::vector<size_t> order;
        for (size_t i = 0; i < c.intervals.size(); ++i) {
            auto timer = std::make_unique<QTimer>();
            timer->setSingleShot(true);
            // Coarse timers may be shifted by a few percent of their interval to share wake-ups,
            // which could change the order of close deadlines.
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer.get(), &QTimer::timeout, [&order, i] { order.push_back(i); });
            timer->start(c.intervals[i]);
            timers.push_back(std::move(timer));
        }
        if (c.allDueAtOnce) {
            std::vector<const QTimer*> all;
            for (const auto& timer : timers)
                all.push_back(timer.get());
            ASSERT_TRUE(WaitUntilAllDue(all));
        }
        ASSERT_TRUE(SpinUntil([&] { return order.size() >= timers.size(); }));
        // Gives a timer that wrongly fires twice the chance to add a further index; the comparison
        // below then fails on length as well as on order.
        SpinFor(kQuietMs);

        std::vector<size_t> expected(c.intervals.size());
        std::iota(expected.begin(), expected.end(), 0);
        // A deadline is start time plus interval, so sorting by interval stands for deadline order
        // only because the timers are started in one quick run. Equal intervals would keep their
        // starting order.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](size_t a, size_t b) { return c.intervals[a] < c.intervals[b]; });
        EXPECT_EQ(order, expected);
    }
}

TEST_F(EventDispatcherTest, RepeatingTimerKeepsFiringUntilStopped) {
    QTimer timer;
    int fired = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++fired; });
    timer.start(1);
    ASSERT_TRUE(SpinUntil([&] { return fired >= 3; }));
    timer.stop();
    const int atStop = fired;
    SpinFor(kQuietMs);
    EXPECT_EQ(fired, atStop);
    EXPECT_TRUE(Dispatcher()->registeredTimers(&timer).isEmpty());
}

// The action gets the owning pointer by reference so that a case can delete the timer and leave
// null behind, which the test's handler checks for.
struct StopOtherCase {
    const char* name;
    std::function<void(std::unique_ptr<QTimer>&)> act;
};

const StopOtherCase kStopOtherCases[] = {
    {"stopped", [](std::unique_ptr<QTimer>& t) { t->stop(); }},
    {"stopped and started again for later",
     [](std::unique_ptr<QTimer>& t) {
         t->stop();
         t->start(60000);
     }},
    {"deleted", [](std::unique_ptr<QTimer>& t) { t.reset(); }},
};

// Both timers are due in one pass; whichever fires first deals with the other.
TEST_F(EventDispatcherTest, TimerStoppedInAnotherTimersEventDoesNotFire) {
    for (const StopOtherCase& c : kStopOtherCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QTimer> timers[2];
        int fired = 0;
        for (const int i : {0, 1}) {
            timers[i] = std::make_unique<QTimer>();
            timers[i]->setSingleShot(true);
            QObject::connect(timers[i].get(), &QTimer::timeout, [&, i] {
                ++fired;
                if (timers[1 - i])
                    c.act(timers[1 - i]);
            });
            timers[i]->start(1);
        }
        // Both timers must be due before the loop looks. Otherwise the first could be served
        // alone, and the second would be stopped before it had ever been picked for delivery.
        ASSERT_TRUE(WaitUntilAllDue({timers[0].get(), timers[1].get()}));
        ASSERT_TRUE(SpinUntil([&] { return fired > 0; }));
        SpinFor(kQuietMs);
        EXPECT_EQ(fired, 1);
    }
}

struct RestartCase {
    const char* name;
    bool singleShot;
    std::function<void(QTimer&, int fired)> onTimeout;
    // A non-zero value is checked as an exact total after a quiet spell. With 0, reaching five
    // activations is enough.
    int exactly; // 0: keeps firing
};

// In the first case the handler restarts the timer at counts 1 and 2 and leaves it at 3, giving
// exactly three. In the second, the next start is a minute away, so the total stays 1 while the
// timer is still active.
const RestartCase kRestartCases[] = {
    {"single-shot starts itself again", true,
     [](QTimer& t, int fired) {
         if (fired < 3)
             t.start();
     },
     3},
    {"single-shot starts itself for later", true, [](QTimer& t, int) { t.start(60000); }, 1},
    {"repeating stops itself", false, [](QTimer& t, int) { t.stop(); }, 1},
    {"repeating restarts with another interval", false,
     [](QTimer& t, int fired) {
         if (fired == 1)
             t.start(2);
     },
     0},
};

TEST_F(EventDispatcherTest, TimerRestartedInItsOwnEvent) {
    for (const RestartCase& c : kRestartCases) {
        SCOPED_TRACE(c.name);
        QTimer timer;
        timer.setSingleShot(c.singleShot);
        int fired = 0;
        QObject::connect(&timer, &QTimer::timeout, [&] { c.onTimeout(timer, ++fired); });
        timer.start(1);
        if (c.exactly) {
            ASSERT_TRUE(SpinUntil([&] { return fired >= c.exactly; }));
            SpinFor(kQuietMs);
            EXPECT_EQ(fired, c.exactly);
        } else {
            ASSERT_TRUE(SpinUntil([&] { return fired >= 5; }));
        }
        // The expected sizes for the four cases are 0, 1, 0 and 1. Restarting a timer registers it
        // anew inside its own event, so an old registration left behind would show here as a
        // second entry.
        EXPECT_EQ(Dispatcher()->registeredTimers(&timer).size(), timer.isActive() ? 1 : 0)
            << "one registration for a running timer, none for a stopped one";
    }
}

TEST_F(EventDispatcherTest, RemainingTimeAndRegisteredTimers) {
    using TimerInfo = QAbstractEventDispatcher::TimerInfo;
    auto owner = std::make_unique<QObject>();
    QObject other;
    const int coarse = owner->startTimer(15000, Qt::CoarseTimer);
    const int precise = owner->startTimer(30000, Qt::PreciseTimer);
    // The loop is not run in this test, so this zero-interval timer stays due and unserved. That
    // gives a remaining time of 0, as distinct from -1 for an id that is not registered.
    const int due = owner->startTimer(0, Qt::PreciseTimer);
    const int elsewhere = other.startTimer(45000, Qt::VeryCoarseTimer);
    ASSERT_GT(coarse, 0);
    ASSERT_GT(precise, 0);
    ASSERT_GT(due, 0);
    ASSERT_GT(elsewhere, 0);

    auto listed = [](QObject* object) {
        QList<TimerInfo> list = Dispatcher()->registeredTimers(object);
        // The test does not rely on any order of the dispatcher's list, so both sides are sorted
        // by timer id. Tuples are used because they compare and sort by themselves.
        std::sort(list.begin(), list.end(),
                  [](const TimerInfo& a, const TimerInfo& b) { return a.timerId < b.timerId; });
        std::vector<std::tuple<int, int, Qt::TimerType>> result;
        for (const TimerInfo& info : list)
            result.emplace_back(info.timerId, info.interval, info.timerType);
        return result;
    };
    std::vector<std::tuple<int, int, Qt::TimerType>> expected = {{coarse, 15000, Qt::CoarseTimer},
                                                                 {precise, 30000, Qt::PreciseTimer},
                                                                 {due, 0, Qt::PreciseTimer}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed(owner.get()), expected);
    EXPECT_EQ(listed(&other), (std::vector<std::tuple<int, int, Qt::TimerType>>{
                                  {elsewhere, 45000, Qt::VeryCoarseTimer}}));

    // A coarse timer may be served a little late: no upper bound for it.
    EXPECT_GT(Dispatcher()->remainingTime(coarse), 0);
    EXPECT_GT(Dispatcher()->remainingTime(precise), 0);
    EXPECT_LE(Dispatcher()->remainingTime(precise), 30000);
    EXPECT_EQ(Dispatcher()->remainingTime(due), 0);

    owner->killTimer(coarse);
    EXPECT_EQ(Dispatcher()->remainingTime(coarse), -1);
    EXPECT_EQ(listed(owner.get()).size(), 2u);

    // Destroying the object must take its two remaining timers with it, including the one already
    // due, and leave the other object's timer registered.
    owner.reset();
    EXPECT_EQ(Dispatcher()->remainingTime(precise), -1) << "outlived its object";
    EXPECT_EQ(Dispatcher()->remainingTime(due), -1) << "outlived its object";
    EXPECT_GT(Dispatcher()->remainingTime(elsewhere), 0) << "went with another object";
    other.killTimer(elsewhere);
    EXPECT_TRUE(listed(&other).empty());
}

// A timer's handler runs a loop of its own: the loop serves other timers,
// posted events and notifiers, and the busy timer is not re-entered.
TEST_F(EventDispatcherTest, LoopNestedInATimerEvent) {
    Channel channel;
    channel.Send();
    Watched read(channel.reader, QSocketNotifier::Read);
    // Disabled before any loop runs, so the byte already waiting is first reported inside the
    // nested loop, once the handler enables the notifier.
    read.SetEnabled(false);

    QTimer outer;
    int outerFired = 0;
    int depth = 0;
    int deepest = 0;
    bool innerFired = false;
    bool postedSeen = false;
    bool nestedReturned = false;
    QObject context;
    QObject::connect(&outer, &QTimer::timeout, [&] {
        ++outerFired;
        // The timer repeats every millisecond and falls due again while the nested loop runs. If
        // it were served there, depth would reach 2 and deepest would keep that value after the
        // handlers return.
        deepest = std::max(deepest, ++depth);
        if (outerFired == 1) {
            QTimer::singleShot(1, &context, [&] { innerFired = true; });
            QMetaObject::invokeMethod(
                &context, [&] { postedSeen = true; }, Qt::QueuedConnection);
            read.SetEnabled(true);
            nestedReturned = ExecUntil([&] { return innerFired && postedSeen && read.fired > 0; });
            // The byte is not drained, so an enabled notifier would go on firing in every later
            // pass.
            read.SetEnabled(false);
        }
        --depth;
    });
    outer.start(1);
    // Activations after the first show that the timer is released once its handler returns, and
    // does not stay marked as busy.
    ASSERT_TRUE(SpinUntil([&] { return outerFired >= 3; }));
    EXPECT_TRUE(nestedReturned);
    EXPECT_TRUE(innerFired);
    EXPECT_TRUE(postedSeen);
    EXPECT_GT(read.fired, 0);
    EXPECT_EQ(deepest, 1) << "the timer fired inside its own event";
}

// ---------------------------------------------------------------------------
// Posted events, wake-ups, the end of a loop

struct PostCase {
    const char* name;
    std::function<void(QObject& context, std::function<void()> done)> post;
};

const PostCase kPostCases[] = {
    {"zero-time single shot",
     [](QObject& context, std::function<void()> done) {
         QTimer::singleShot(0, &context, std::move(done));
     }},
    {"queued call",
     [](QObject& context, std::function<void()> done) {
         QMetaObject::invokeMethod(&context, std::move(done), Qt::QueuedConnection);
     }},
    {"posted event",
     [](QObject& context, std::function<void()> done) {
         auto* receiver = new Receiver(std::move(done));
         // The parent owns the receiver and deletes it at the end of the round. The posted event
         // belongs to Qt's queue from the moment it is posted.
         receiver->setParent(&context);
         QCoreApplication::postEvent(receiver, new QEvent(Receiver::Type()));
     }},
    {"deferred delete",
     [](QObject&, std::function<void()> done) {
         auto* doomed = new QObject;
         QObject::connect(doomed, &QObject::destroyed, std::move(done));
         doomed->deleteLater();
     }},
};

TEST_F(EventDispatcherTest, PostedWorkIsDelivered) {
    for (const PostCase& c : kPostCases) {
        SCOPED_TRACE(c.name);
        QObject context;
        int delivered = 0;
        c.post(context, [&] { ++delivered; });
        EXPECT_TRUE(ExecUntil([&] { return delivered > 0; }));
        // Delivery has already been seen; the extra run is there to catch the same work arriving
        // twice.
        SpinFor(kQuietMs);
        EXPECT_EQ(delivered, 1);
    }
}

// Processing "until there are no more events" goes on while handlers post
// more; each pass must own up to the events it delivered.
TEST_F(EventDispatcherTest, TimeLimitedProcessingServesEventsPostedMeanwhile) {
    QObject context;
    int delivered = 0;
    // The function refers to itself by reference and hands a copy to each queued call. Counts 1 to
    // 4 post a successor and count 5 does not, so the chain ends at 5.
    std::function<void()> next = [&] {
        if (++delivered < 5)
            QMetaObject::invokeMethod(&context, next, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(&context, next, Qt::QueuedConnection);
    // This overload repeats passes for as long as the dispatcher reports that it did something,
    // within the time limit. A pass that delivered an event and returned false would end the chain
    // with fewer than 5.
    QCoreApplication::processEvents(QEventLoop::AllEvents, kWaitMs);
    EXPECT_EQ(delivered, 5);
}

// What another thread does to a loop that waits on this one. A loop ends
// the wait when `done` holds; a queued call or posted event sets it on this
// thread and ends the loop, an interrupt sets it from the other thread.
struct WakeContext {
    QAbstractEventDispatcher* dispatcher;
    QObject* context;
    Receiver* receiver;
    QEventLoop* loop;
    std::atomic<bool>* done;
};

struct WakeCase {
    const char* name;
    std::function<void(const WakeContext&)> fromThread;
    bool interrupts; // else the wake-up carries posted work that ends the loop
};

const WakeCase kWakeCases[] = {
    {"queued call",
     [](const WakeContext& w) {
         QMetaObject::invokeMethod(
             w.context,
             [w] {
                 *w.done = true;
                 w.loop->quit();
             },
             Qt::QueuedConnection);
     },
     false},
    {"posted event",
     [](const WakeContext& w) {
         QCoreApplication::postEvent(w.receiver, new QEvent(Receiver::Type()));
     },
     false},
    {"interrupt",
     [](const WakeContext& w) {
         *w.done = true;
         // The flag is set before the interrupt. The other way round, the loop could return, find
         // it still false and block again until the guard fires.
         w.dispatcher->interrupt();
     },
     true},
};

// Only a long guard timer is left to end the wait; the other thread's wake-up
// must end it first.
TEST_F(EventDispatcherTest, AnotherThreadWakesABlockedLoop) {
    for (const WakeCase& c : kWakeCases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        QEventLoop loop;
        QObject context;
        auto* receiver = new Receiver([&] {
            done = true;
            loop.quit();
        });
        receiver->setParent(&context);
        bool guardFired = false;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            guardFired = true;
            loop.quit();
        });
        guard.start(kWaitMs);
        {
            const WakeContext w{Dispatcher(), &context, receiver, &loop, &done};
            WhenBlocked wake([&c, w] { c.fromThread(w); });
            // An interrupt makes the current processEvents call return but does not end exec(),
            // which would go straight back to waiting. This case therefore runs the passes itself
            // and checks the flags between them.
            if (c.interrupts) {
                while (!done && !guardFired)
                    loop.processEvents(QEventLoop::WaitForMoreEvents);
            } else {
                loop.exec();
            }
        }
        EXPECT_TRUE(done);
        EXPECT_FALSE(guardFired) << "slept through the wake-up";
    }
}

struct QuitCase {
    const char* name;
    // Leaving the application loop has no effect before exec() has started, so a case only
    // schedules the exit here and lets the loop carry it out.
    std::function<void()> arrange; // before the loop runs
    int exitCode;
};

TEST_F(EventDispatcherTest, QuitEndsTheApplicationLoop) {
    Channel channel;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<WhenBlocked> fromThread;
    // The table is local because some of its cases store objects in the notifier and fromThread
    // variables above. The codes 7, 0, 4 and 5 differ from the guard's -99, so a timeout cannot
    // pass for a proper exit.
    const QuitCase cases[] = {
        {"exit from a timer event",
         [] { QTimer::singleShot(1, [] { QCoreApplication::exit(7); }); }, 7},
        {"quit from a posted call",
         [] {
             QMetaObject::invokeMethod(
                 qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
         },
         0},
        {"exit from a notifier's activation",
         [&] {
             notifier = std::make_unique<QSocketNotifier>(channel.reader, QSocketNotifier::Read);
             QObject::connect(notifier.get(), &QSocketNotifier::activated, [&] {
                 notifier->setEnabled(false);
                 QCoreApplication::exit(4);
             });
             channel.Send();
         },
         4},
        {"exit queued from another thread",
         [&] {
             fromThread = std::make_unique<WhenBlocked>([] {
                 QMetaObject::invokeMethod(
                     qApp, [] { QCoreApplication::exit(5); }, Qt::QueuedConnection);
             });
         },
         5},
    };
    for (const QuitCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-99); });
        guard.start(kWaitMs);
        c.arrange();
        EXPECT_EQ(QCoreApplication::exec(), c.exitCode);
        // Joins the helper thread and drops its connection. With the notifier gone as well,
        // nothing that one case set up can end the next case's loop.
        fromThread.reset();
        notifier.reset();
    }
}

// ---------------------------------------------------------------------------
// awake() and aboutToBlock()

enum class Op { Connect, DropConnection, DropFromSignal, DropFromEverything, Destroy };

// `listener` indexes the three listeners built for each case, so it must be 0, 1 or 2.
struct Step {
    Op op;
    int listener;
};

// The lists hold listener indexes, judged after all steps have run. A listener in neither list is
// not checked; in the last case that is the destroyed one.
struct ListenerCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> hearing;
    std::vector<int> deaf;
};

const ListenerCase kListenerCases[] = {
    {"one listener", {{Op::Connect, 0}}, {0}, {}},
    {"its connection dropped", {{Op::Connect, 0}, {Op::DropConnection, 0}}, {}, {0}},
    {"back after leaving", {{Op::Connect, 0}, {Op::DropConnection, 0}, {Op::Connect, 0}}, {0}, {}},
    {"one of two leaves", {{Op::Connect, 0}, {Op::Connect, 1}, {Op::DropFromSignal, 0}}, {1}, {0}},
    {"one leaves everything, another the signal",
     {{Op::Connect, 0},
      {Op::Connect, 1},
      {Op::Connect, 2},
      {Op::DropFromEverything, 0},
      {Op::DropFromSignal, 1}},
     {2},
     {0, 1}},
    {"one destroyed, another leaves",
     {{Op::Connect, 0},
      {Op::Connect, 1},
      {Op::Connect, 2},
      {Op::Destroy, 0},
      {Op::DropFromSignal, 1}},
     {2},
     {1}},
};

TEST_F(EventDispatcherTest, LoopSignalsReachTheirListenersOnly) {
    using Signal = void (QAbstractEventDispatcher::*)();
    const std::pair<const char*, Signal> loopSignals[] = {
        {"awake", &QAbstractEventDispatcher::awake},
        {"aboutToBlock", &QAbstractEventDispatcher::aboutToBlock},
    };
    for (const auto& [signalName, signal] : loopSignals) {
        for (const ListenerCase& c : kListenerCases) {
            SCOPED_TRACE(std::string(signalName) + ": " + c.name);
            struct Listener {
                std::unique_ptr<QObject> object = std::make_unique<QObject>();
                QMetaObject::Connection connection;
                int heard = 0;
            };
            // The array lives for one case and its elements do not move, so the slots may keep
            // references to them. Each connection has the listener's object as its context and
            // ends when that object is destroyed.
            Listener listeners[3];
            for (const Step& step : c.steps) {
                Listener& l = listeners[step.listener];
                switch (step.op) {
                case Op::Connect:
                    l.connection =
                        QObject::connect(Dispatcher(), signal, l.object.get(), [&l] { ++l.heard; });
                    break;
                case Op::DropConnection:
                    QObject::disconnect(l.connection);
                    break;
                case Op::DropFromSignal:
                    // A null slot matches every connection of this signal to the object. In the
                    // next case below the signal is null too, which cuts the object off from all
                    // of the dispatcher's signals.
                    QObject::disconnect(Dispatcher(), signal, l.object.get(), nullptr);
                    break;
                case Op::DropFromEverything:
                    QObject::disconnect(Dispatcher(), nullptr, l.object.get(), nullptr);
                    break;
                case Op::Destroy:
                    l.object.reset();
                    break;
                }
            }
            int before[3];
            for (int i = 0; i < 3; ++i)
                before[i] = listeners[i].heard;
            // Requires at least three signals more than the snapshot, so a single leftover is not
            // enough. With an empty hearing list the condition holds at once, and only the quiet
            // run below tests the deaf listeners.
            EXPECT_TRUE(SpinUntil([&] {
                return std::all_of(c.hearing.begin(), c.hearing.end(),
                                   [&](int i) { return listeners[i].heard > before[i] + 2; });
            })) << "a listener went unheard";
            SpinFor(kQuietMs);
            for (const int i : c.deaf)
                EXPECT_EQ(listeners[i].heard, before[i]) << "listener " << i << " still hears";
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    // Before the application object, as the command-line program does.
    QCoreApplication::setEventDispatcher(new CEventDispatcher);
    // The application object and its dispatcher serve all tests in turn, so a timer or notifier
    // left registered by one test would still be there in the next.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
