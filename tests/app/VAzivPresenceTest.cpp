// VAziv's presence as the one-second tick sees it: coming, going, and a
// VAziv started anew between two ticks, told apart by the process holding
// the marker.

#include "VAzivPresence.h"

#include "Constants.h"
#include "NamedMarker.h"
#include "SimProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

namespace {

using app::VAzivPresence;
using Change = VAzivPresence::Change;

// The rows are in /proc/locks format. The result is the pid of the FLOCK WRITE holder on device
// fd:01, the one makedev(0xfd, 0x01) builds, and inode 1575839, and 0 when no line qualifies. The
// "->" line is a waiter, so 3303, the holder above it, is still returned.
TEST(HolderPidInLocksTest, FindsTheExclusiveFlockOnThatFileOnly) {
    const dev_t dev = makedev(0xfd, 0x01);
    // clang-format off
    const struct {
        const char* locks;
        pid_t pid;
    } rows[] = {
        {"", 0},
        {"1: FLOCK  ADVISORY  WRITE 3303 fd:01:1575839 0 EOF\n", 3303},
        {"1: POSIX  ADVISORY  WRITE 77 fd:01:9 0 EOF\n2: FLOCK  ADVISORY  WRITE 3303 fd:01:1575839 0 EOF\n", 3303},
        {"1: FLOCK  ADVISORY  WRITE 3303 fd:01:1575838 0 EOF\n", 0},   // another file
        {"1: FLOCK  ADVISORY  WRITE 3303 fd:02:1575839 0 EOF\n", 0},   // another device
        {"1: FLOCK  ADVISORY  READ 3303 fd:01:1575839 0 EOF\n", 0},    // a tester's shared lock
        {"1: FLOCK  ADVISORY  WRITE 3303 fd:01:1575839 0 EOF\n"
         "1: -> FLOCK  ADVISORY  WRITE 4404 fd:01:1575839 0 EOF\n", 3303}, // a waiter holds nothing
        {"1: FLOCK  ADVISORY  WRITE 0 fd:01:1575839 0 EOF\n", 0},      // another pid namespace
        {"1: FLOCK  ADVISORY  WRITE x fd:01:1575839 0 EOF\n", 0},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.locks);
        // The text is decoded as Latin-1; the last two arguments give the device and inode the
        // lock must be on.
        EXPECT_EQ(app::HolderPidInLocks(QString::fromLatin1(row.locks), dev, 1575839), row.pid);
    }
}

TEST(VAzivPresenceTest, ComingGoingAndARestartWithinOneTick) {
    VAzivPresence presence(tolvane::kVAzivMarker);
    // ASSERT, because the restart check further down is meaningless unless restarts can be seen.
    ASSERT_TRUE(presence.seesRestarts());
    EXPECT_EQ(presence.tick(), Change::Gone) << "the first tick says what it finds";
    EXPECT_EQ(presence.tick(), Change::None);

    tolvane::test::SimProcess vaziv;
    ASSERT_TRUE(vaziv.start("vaziv-sim", {"--no-listen"})) << vaziv.error().toStdString();
    EXPECT_EQ(presence.tick(), Change::Appeared);
    EXPECT_EQ(presence.tick(), Change::None);
    // Other processes testing the marker are no restart.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(marker::exists(tolvane::kVAzivMarker));
    EXPECT_EQ(presence.tick(), Change::None);

    // Ended and started again between two ticks.
    vaziv.stop();
    ASSERT_TRUE(vaziv.start("vaziv-sim", {"--no-listen"})) << vaziv.error().toStdString();
    // The tick never saw VAziv absent, yet the stop and start between ticks must still surface as
    // Restarted rather than None.
    EXPECT_EQ(presence.tick(), Change::Restarted);
    EXPECT_EQ(presence.tick(), Change::None);

    vaziv.stop();
    EXPECT_EQ(presence.tick(), Change::Gone);
    // running() must agree with the Gone just reported.
    EXPECT_FALSE(presence.running());
}

// XDG_RUNTIME_DIR is pointed at a folder that does not exist yet, so the presence object starts
// with nothing to watch and seesRestarts is false.
TEST(VAzivPresenceTest, AMarkerFolderThatComesLaterIsWatchedFromTheNextTick) {
    QTemporaryDir base;
    const QString later = base.filePath("later");
    const QByteArray before = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", later.toUtf8());
    {
        VAzivPresence presence(tolvane::kVAzivMarker);
        EXPECT_FALSE(presence.seesRestarts());
        EXPECT_EQ(presence.tick(), Change::Gone);
        // The folder is made with owner-only access. On the next tick it is picked up, and the
        // tick reports None because the first tick already said Gone.
        ASSERT_TRUE(QDir().mkdir(later));
        ASSERT_TRUE(
            QFile::setPermissions(later, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        EXPECT_EQ(presence.tick(), Change::None);
        EXPECT_TRUE(presence.seesRestarts());
    }
    // Restored only after the block has destroyed the presence object, so later tests see the
    // original runtime folder.
    qputenv("XDG_RUNTIME_DIR", before);
}

} // namespace
