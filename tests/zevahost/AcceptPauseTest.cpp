// When zeva-host's listener is watched after accept() fails for want of a
// descriptor: paused, watched again once one is freed, and at the latest
// after a back-off that doubles from 100 ms to 1.6 s.

#include "AcceptPause.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace zevahost;
using std::chrono::milliseconds;

namespace {

TEST(AcceptPauseTest, WhichFailuresPause) {
    struct Case {
        const char* name;
        int error;
        bool pauses;
    };
    const Case cases[] = {{"EMFILE", EMFILE, true},
                          {"ENFILE", ENFILE, true},
                          {"ENOBUFS", ENOBUFS, true},
                          {"ENOMEM", ENOMEM, true},
                          {"ECONNABORTED", ECONNABORTED, false},
                          {"EINTR", EINTR, false},
                          {"EAGAIN", EAGAIN, false}};
    const auto t = AcceptPause::Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptPause p;
        EXPECT_EQ(p.failed(c.error, t), c.pauses);
        EXPECT_EQ(p.watching(t), !c.pauses);
        EXPECT_EQ(p.msUntilWatching(t), c.pauses ? 100 : -1);
    }
}

TEST(AcceptPauseTest, TheBackOffGrowsUntilAConnectionIsTaken) {
    AcceptPause p;
    auto t = AcceptPause::Clock::now();
    for (int expected : {100, 200, 400, 800, 1600, 1600}) {
        ASSERT_TRUE(p.failed(EMFILE, t));
        EXPECT_EQ(p.backOff(), milliseconds(expected));
        EXPECT_FALSE(p.watching(t + milliseconds(expected - 1)));
        EXPECT_TRUE(p.watching(t + milliseconds(expected)));
        t += milliseconds(expected);
    }
    // A freed descriptor ends the pause at once; the back-off stays.
    p.failed(EMFILE, t);
    p.freed();
    EXPECT_TRUE(p.watching(t));
    EXPECT_EQ(p.msUntilWatching(t), -1);
    p.failed(EMFILE, t);
    EXPECT_EQ(p.backOff(), milliseconds(1600));
    p.accepted();
    p.failed(EMFILE, t);
    EXPECT_EQ(p.backOff(), milliseconds(100));
}

} // namespace
