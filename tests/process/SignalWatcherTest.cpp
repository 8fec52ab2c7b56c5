#include "EndSignals.h"
#include "SignalWatcher.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>

namespace {

// The handler now installed for signal: SIG_DFL, SIG_IGN or a function.
void (*handlerOf(int signal))(int) {
    struct sigaction sa {};
    ::sigaction(signal, nullptr, &sa);
    return sa.sa_handler;
}

// Calls that must never block (take() with nothing waiting, the handler's
// write to a full socket) run under an alarm: it cuts a blocked call short
// (no SA_RESTART), so such a fault fails within seconds, with a message,
// instead of at the suite's time-out.
class NeverBlocks {
public:
    explicit NeverBlocks(unsigned seconds) {
        s_rang = 0;
        struct sigaction sa {};
        sa.sa_handler = [](int) { s_rang = 1; };
        ::sigaction(SIGALRM, &sa, &m_old);
        ::alarm(seconds);
    }
    ~NeverBlocks() {
        ::alarm(0);
        ::sigaction(SIGALRM, &m_old, nullptr);
    }
    bool rang() const { return s_rang != 0; }

private:
    static inline volatile sig_atomic_t s_rang = 0;
    struct sigaction m_old {};
};

TEST(SignalWatcherTest, EachEndSignalArrivesInOrderAndTakeNeverBlocks) {
    process::SignalWatcher watcher;
    ASSERT_TRUE(watcher.isWatching());
    ::raise(SIGHUP);
    ::raise(SIGTERM);
    ::raise(SIGINT);
    EXPECT_EQ(watcher.take(), SIGHUP);
    EXPECT_EQ(watcher.take(), SIGTERM);
    EXPECT_EQ(watcher.take(), SIGINT);
    const NeverBlocks guard(3);
    EXPECT_EQ(watcher.take(), 0); // nothing waits: returns at once
    EXPECT_FALSE(guard.rang()) << "take() blocked with no signal waiting";
}

TEST(SignalWatcherTest, SocketIsNonBlockingAndClosedOnExec) {
    process::SignalWatcher watcher;
    ASSERT_GE(watcher.fd(), 0);
    EXPECT_TRUE(::fcntl(watcher.fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(watcher.fd(), F_GETFD) & FD_CLOEXEC);
}

// A signal may land between a failing call and the read of its errno; the
// handler's own failing write (a full socket) must not change it.
TEST(SignalWatcherTest, HandlerKeepsErrnoEvenWhenTheSocketIsFull) {
    process::SignalWatcher watcher;
    int waiting = -1;
    const NeverBlocks guard(10);
    for (int round = 0; round < 2000 && !guard.rang(); ++round) {
        for (int i = 0; i < 1000 && !guard.rang(); ++i)
            ::raise(SIGHUP);
        int now = 0;
        ::ioctl(watcher.fd(), FIONREAD, &now);
        if (now == waiting)
            break; // full: further bytes are dropped
        waiting = now;
    }
    ASSERT_FALSE(guard.rang()) << "the handler's write blocked on a full socket";
    errno = EDOM;
    ::raise(SIGHUP);
    EXPECT_EQ(errno, EDOM);
    EXPECT_GT(watcher.take(), 0);
}

TEST(SignalWatcherTest, OnlyTheNamedSignalsAndOnlyOneWatcherAtATime) {
    process::SignalWatcher watcher({SIGTERM, SIGINT});
    EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
    EXPECT_EQ(handlerOf(SIGHUP), SIG_DFL);

    process::SignalWatcher second;
    EXPECT_FALSE(second.isWatching());
    EXPECT_EQ(second.fd(), -1);
    EXPECT_EQ(second.take(), 0);

    watcher.restoreDefaults();
    EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
    EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
}

TEST(SignalWatcherTest, EndingGivesTheSignalsBackAndFreesTheWatch) {
    { process::SignalWatcher watcher; }
    EXPECT_EQ(handlerOf(SIGHUP), SIG_DFL);
    process::SignalWatcher again;
    EXPECT_TRUE(again.isWatching());
}

TEST(EndSignalsTest, CallsBackFromTheEventLoopUntilStopped) {
    QList<int> seen;
    process::EndSignals ends([&seen](int signal) { seen.append(signal); });
    ASSERT_TRUE(ends.isWatching());
    ::raise(SIGTERM);
    EXPECT_TRUE(seen.isEmpty()); // never inside the handler
    EXPECT_TRUE(QTest::qWaitFor([&] { return !seen.isEmpty(); }, 5000));
    EXPECT_EQ(seen, QList<int>{SIGTERM});

    ends.stop();
    EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
    EXPECT_EQ(handlerOf(SIGHUP), SIG_DFL);
}

} // namespace
