// The named marker: where its lock file lives, what counts as "exists", and
// that the lock belongs to the holding process alone.

#include "EnvOverride.h"
#include "NamedMarker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn below so /bin/sleep runs with this process's current environment.
extern char** environ;

namespace {

using tolvane::test::EnvOverride;

// Uses lstat, so a symbolic link, a FIFO or a folder at the path counts as present. Nothing is
// followed or opened, so a FIFO cannot block the call.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Each test gets a fresh runtime folder of its own.
class NamedMarkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so after the call tmpl holds the real
        // folder name.
        char tmpl[] = "/tmp/markertest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Pointing XDG_RUNTIME_DIR at the fresh folder makes the marker functions resolve into it,
        // so path() below names the same file they use.
        m_env.emplace("XDG_RUNTIME_DIR", m_dir.c_str());
    }
    void TearDown() override {
        // Restores the environment before the folder is deleted, so no later code resolves a
        // marker into a folder that no longer exists.
        m_env.reset();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // Builds the lock file path a runtime folder gives. For the name M in /tmp/markertest-ab12CD,
    // this is /tmp/markertest-ab12CD/M.lock.
    std::string path(const std::string& name) const { return m_dir + "/" + name + ".lock"; }

    std::string m_dir;
    // Optional so SetUp can build the override once the folder name is known, and TearDown can
    // undo it at a chosen point.
    std::optional<EnvOverride> m_env;
};

// ---------------------------------------------------------------------------

struct PathCase {
    const char* name;
    const char* runtimeDir; // nullptr: unset
    const char* tmpDir;     // nullptr: unset
    std::string path;
};

class MarkerPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(MarkerPathTest, Resolves) {
    EnvOverride runtime("XDG_RUNTIME_DIR", GetParam().runtimeDir);
    EnvOverride tmp("TMPDIR", GetParam().tmpDir);
    // Each case sets or unsets both variables, so the expected path depends only on the row and
    // not on the machine's environment.
    EXPECT_EQ(marker::markerPath("TKTWndMutex"), GetParam().path);
}

// The private folder is named after the effective user id, which is why the expected paths below
// are built from it at run time.
const std::string kUid = std::to_string(::geteuid());

// clang-format off
const PathCase kPathCases[] = {
    {"runtime_folder", "/run/user/1000", "/var/tmp", "/run/user/1000/TKTWndMutex.lock"},
    {"runtime_folder_trailing_slash", "/run/user/1000/", nullptr, "/run/user/1000/TKTWndMutex.lock"},
    {"no_runtime_folder_uses_a_private_one_in_tmpdir", nullptr, "/var/tmp",
     "/var/tmp/tolvane-" + kUid + "/TKTWndMutex.lock"},
    {"empty_runtime_folder_counts_as_none", "", "/var/tmp/", "/var/tmp/tolvane-" + kUid + "/TKTWndMutex.lock"},
    {"nothing_set_uses_tmp", nullptr, nullptr, "/tmp/tolvane-" + kUid + "/TKTWndMutex.lock"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, MarkerPathTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What the test answers for the things that can be found at the path.

struct ExistsCase {
    const char* name;
    // Plants something at the lock path before exists() is asked; it does not lock it.
    void (*arrange)(const std::string& path);
};

class MarkerExistsTest : public NamedMarkerTest, public ::testing::WithParamInterface<ExistsCase> {};

TEST_P(MarkerExistsTest, NotThereWithoutAHolder) {
    const std::string p = path("M");
    GetParam().arrange(p);
    // Whatever sits at the path, nothing holds a lock on it, so the marker must read as absent.
    EXPECT_FALSE(marker::exists("M"));
}

// clang-format off
const ExistsCase kExistsCases[] = {
    {"no_file", [](const std::string&) {}},
    {"unlocked_file", [](const std::string& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }},
    // Opening a FIFO without O_NONBLOCK would wait for a writer for ever.
    {"fifo_planted_at_the_path", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, MarkerExistsTest, ::testing::ValuesIn(kExistsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NamedMarkerTest, ExistsLeavesAMissingFileMissing) {
    EXPECT_FALSE(marker::exists("M"));
    // Asking must not create the lock file as a side effect.
    EXPECT_FALSE(fileExists(path("M")));
}

TEST_F(NamedMarkerTest, HolderLifecycle) {
    {
        marker::Holder holder;
        EXPECT_FALSE(holder.held());
        ASSERT_TRUE(holder.acquire("M"));
        EXPECT_TRUE(holder.held());
        EXPECT_TRUE(marker::exists("M"));
        EXPECT_FALSE(marker::exists("Other"));
        // Acquiring a name already held by the same Holder succeeds and keeps it held.
        EXPECT_TRUE(holder.acquire("M")) << "acquiring the held name again";

        marker::Holder second;
        // A second Holder in the same process is refused, so the lock belongs to the Holder and
        // not to the process as a whole.
        EXPECT_FALSE(second.acquire("M"));
        EXPECT_FALSE(second.held());

        holder.release();
        EXPECT_FALSE(holder.held());
        EXPECT_FALSE(marker::exists("M"));
        // Release unlocks the file but keeps it at its path.
        EXPECT_TRUE(fileExists(path("M"))) << "the lock file must stay";

        EXPECT_TRUE(second.acquire("M"));
        EXPECT_TRUE(marker::exists("M"));
    }
    EXPECT_FALSE(marker::exists("M")) << "the destructor releases";
}

TEST_F(NamedMarkerTest, AMarkerThatCannotBeMadeIsNotABusyOne) {
    marker::Holder other;
    ASSERT_TRUE(other.acquire("Busy"));
    ASSERT_EQ(::mkdir(path("Folder").c_str(), 0700), 0);
    const int planted = ::open(path("Foreign").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(planted, 0);
    ::close(planted);
    // Only root can give a file to another user, so the Foreign row expects Unavailable for root.
    // For anyone else the file stays the user's own, so that row expects Held.
    const bool root = ::geteuid() == 0;
    if (root) { // another user's file; only root can plant one here
        ASSERT_EQ(::chown(path("Foreign").c_str(), 65534, 65534), 0);
    }
    // Named open, which hides the function inside this test; that is why the calls here are
    // written as ::open.
    const int open = ::open(path("Open").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(open, 0);
    // fchmod sets the mode exactly, whatever the umask did to the 0600 asked of open.
    ASSERT_EQ(::fchmod(open, 0644), 0);
    ::close(open);

    // clang-format off
    struct Row {
        const char* name;
        marker::Acquired expected;
        const char* why;
    } rows[] = {
        {"Busy", marker::Acquired::Busy, ""},
        {"Folder", marker::Acquired::Unavailable, "Is a directory"},
        {"no/such/folder/M", marker::Acquired::Unavailable, "No such file"},
        {"Foreign", root ? marker::Acquired::Unavailable : marker::Acquired::Held,
         root ? "belongs to another user (nobody, uid 65534)" : ""},
        // Anyone who may open the file may lock it.
        {"Open", marker::Acquired::Unavailable, "others may open the file (mode 0644)"},
    };
    // clang-format on
    for (const Row& r : rows) {
        marker::Holder h;
        std::string why;
        EXPECT_EQ(h.tryAcquire(r.name, &why), r.expected) << r.name;
        // For rows whose why is empty, find matches at position zero, so only the result and
        // held() are checked.
        EXPECT_NE(why.find(r.why), std::string::npos) << r.name << ": " << why;
        EXPECT_EQ(h.held(), r.expected == marker::Acquired::Held) << r.name;
    }
}

TEST_F(NamedMarkerTest, AcquiringAnotherNameSwitchesOnlyOnSuccess) {
    marker::Holder blocker;
    ASSERT_TRUE(blocker.acquire("B"));
    marker::Holder holder;
    ASSERT_TRUE(holder.acquire("A"));

    EXPECT_FALSE(holder.acquire("B"));
    // A refused acquire of another name leaves the Holder on its old marker.
    EXPECT_TRUE(marker::exists("A")) << "a failed switch keeps the old marker";

    blocker.release();
    // Once B is free the switch goes through, and the old marker A is given up.
    EXPECT_TRUE(holder.acquire("B"));
    EXPECT_FALSE(marker::exists("A"));
    EXPECT_TRUE(marker::exists("B"));
}

TEST_F(NamedMarkerTest, HolderWinsAgainstTestersHammering) {
    std::atomic<bool> stop{false};
    // Probes the same name without pause for the whole loop, so some probes overlap each acquire.
    std::thread tester([&] {
        while (!stop)
            marker::exists("M");
    });
    int acquired = 0;
    for (int i = 0; i < 50; ++i) {
        marker::Holder holder;
        acquired += holder.acquire("M") ? 1 : 0;
    }
    stop = true;
    tester.join();
    // Every one of the 50 rounds must succeed, so a probe running at the same moment must never
    // make acquire fail.
    EXPECT_EQ(acquired, 50);
}

// ---------------------------------------------------------------------------
// Only the user can make a marker: a folder or file that fails the check is
// "not there" for the testers, even while a lock on it is held, and
// "unavailable, with the reason" for the holder.

// A lock file at folder/M.lock, locked as a holder would lock it; the
// descriptor stays open for the test.
int lockedFile(const std::string& folder, mode_t mode = 0600) {
    // Opens with 0600 and then sets the asked mode with fchmod, so the umask cannot change the
    // mode under test. O_CLOEXEC keeps the descriptor out of any program started later.
    const int fd = ::open((folder + "/M.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // LOCK_NB makes the lock fail at once instead of waiting. A -1 result makes the caller's
    // ASSERT_GE fail.
    if (fd < 0 || ::fchmod(fd, mode) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return -1;
    return fd;
}

struct FolderCase {
    const char* name;
    // True points XDG_RUNTIME_DIR at m_dir/run; false unsets it, so the private folder inside
    // TMPDIR is used.
    bool runtimeFolder; // else no XDG_RUNTIME_DIR: the private folder in TMPDIR
    bool needsRoot;     // plants another user's folder or file
    // Makes the marker folder (which does not exist yet) and a held lock file
    // in it or elsewhere; returns the locked descriptor.
    int (*arrange)(const std::string& folder, const std::string& scratch);
    // Text the refusal reason must contain.
    const char* why;
};

class MarkerFolderTest : public NamedMarkerTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(MarkerFolderTest, RefusedWhileLocked) {
    const FolderCase& c = GetParam();
    // Skipped rather than failed when not root, since chown to another user needs root.
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "only root can plant another user's files";
    // Under the fixture's folder, so nothing is left behind.
    const std::string tmp = m_dir + "/tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    // mkdir applies the umask, so chmod sets the sticky, world-writable mode of a shared temp
    // folder exactly.
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    std::optional<EnvOverride> runtime, tmpdir;
    tmpdir.emplace("TMPDIR", tmp.c_str());
    const std::string runtimeDir = m_dir + "/run";
    if (c.runtimeFolder)
        runtime.emplace("XDG_RUNTIME_DIR", runtimeDir.c_str());
    else
        runtime.emplace("XDG_RUNTIME_DIR", nullptr);
    // The folder must not exist yet. Each row's arrange makes it, so it has the shape that row
    // tests.
    const std::string folder = marker::markerFolder();
    ASSERT_EQ(folder, c.runtimeFolder ? runtimeDir : tmp + "/tolvane-" + kUid);
    const std::string scratch = m_dir + "/scratch";
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);

    const int locked = c.arrange(folder, scratch);
    ASSERT_GE(locked, 0);
    EXPECT_FALSE(marker::exists("M"));
    marker::Tester tester;
    // Asked twice, because a Tester that keeps the file open between calls could answer the second
    // call from different state than the first.
    EXPECT_FALSE(tester.exists("M"));
    EXPECT_FALSE(tester.exists("M")) << "asked again";
    marker::Holder holder;
    std::string why;
    EXPECT_EQ(holder.tryAcquire("M", &why), marker::Acquired::Unavailable);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // rfind with start position zero only matches at the start, so this checks that the reason
    // begins with the folder's path.
    EXPECT_EQ(why.rfind(folder, 0), 0u) << "the reason names the place: " << why;
    EXPECT_FALSE(holder.held());
    ::close(locked);
}

// lchown changes the link itself when the path is a symbolic link, and never its target. 65534 is
// the uid the expected reasons call nobody.
int chownedToNobody(const std::string& path) { return ::lchown(path.c_str(), 65534, 65534); }

// clang-format off
const FolderCase kFolderCases[] = {
    {"runtime_folder_writable_by_others", true, false,
     [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0777);
         return lockedFile(f);
     }, "can be written by other users (mode 0777)"},
    {"runtime_folder_writable_by_group", true, false,
     [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         // A group that others share (users), not the user's private one.
         ::chmod(f.c_str(), 0770);
         // An owner of -1 leaves the owner unchanged. If the group cannot be set, -1 goes back and
         // the test stops at ASSERT_GE.
         return ::chown(f.c_str(), -1, 100) == 0 ? lockedFile(f) : -1;
     }, "can be written by the group users, which is not yours alone (mode 0770)"},
    {"runtime_folder_of_another_user", true, true,
     [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         const int fd = lockedFile(f);
         // The lock is taken while the folder is still the user's; only then does the folder pass
         // to nobody.
         return chownedToNobody(f) == 0 ? fd : -1;
     }, "belongs to another user (nobody, uid 65534)"},
    {"lock_file_others_may_open", true, false,
     [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0755);
         return lockedFile(f, 0644);
     }, "others may open the file (mode 0644)"},
    {"lock_file_its_group_may_read", true, false,
     [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         return lockedFile(f, 0640);
     }, "others may open the file (mode 0640)"},
    {"lock_file_others_may_only_write", true, false,
     [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         return lockedFile(f, 0602);
     }, "can be written by other users (mode 0602)"},
    {"lock_file_of_another_user", true, true,
     [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         const int fd = lockedFile(f);
         // Only the lock file passes to nobody; the folder stays the user's, with mode 0700.
         return chownedToNobody(f + "/M.lock") == 0 ? fd : -1;
     }, "belongs to another user (nobody, uid 65534)"},
    {"lock_file_is_a_symlink", true, false,
     [](const std::string& f, const std::string& scratch) {
         ::mkdir(f.c_str(), 0700);
         const int fd = lockedFile(scratch);
         // The lock is held on the real file in scratch, and the marker path is only a link to it.
         // The expected text is the system's message for ELOOP.
         return ::symlink((scratch + "/M.lock").c_str(), (f + "/M.lock").c_str()) == 0 ? fd : -1;
     }, "Too many levels of symbolic links"},
    {"private_folder_writable_by_others", false, false,
     [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0777);
         return lockedFile(f);
     }, "can be written by other users (mode 0777)"},
    {"private_folder_of_another_user", false, true,
     [](const std::string& f, const std::string&) {
         ::mkdir(f.c_str(), 0700);
         const int fd = lockedFile(f);
         return chownedToNobody(f) == 0 ? fd : -1;
     }, "belongs to another user (nobody, uid 65534)"},
    // Even a link to a folder of the user's: the name in a shared temp
    // folder is what others can swap.
    // The user's own link, which others cannot replace in a sticky folder,
    // is followed, and where it leads is judged.
    {"private_folder_is_a_link_to_another_users_folder", false, true,
     [](const std::string& f, const std::string& scratch) {
         const int fd = lockedFile(scratch);
         // The link itself stays the user's, but the folder it leads to passes to nobody, so the
         // judgment has to look at the target.
         return ::symlink(scratch.c_str(), f.c_str()) == 0 && chownedToNobody(scratch) == 0 ? fd : -1;
     }, "belongs to another user (nobody, uid 65534)"},
    {"private_folder_is_a_symlink_of_another_user", false, true,
     [](const std::string& f, const std::string& scratch) {
         const int fd = lockedFile(scratch);
         // lchown gives the link itself to nobody, while the scratch folder it points to stays the
         // user's.
         return ::symlink(scratch.c_str(), f.c_str()) == 0 && chownedToNobody(f) == 0 ? fd : -1;
     }, "is a symbolic link (nobody, uid 65534)"},
    {"private_folder_is_a_file", false, false,
     [](const std::string& f, const std::string& scratch) {
         ::close(::open(f.c_str(), O_CREAT | O_WRONLY, 0600));
         // A regular file takes the folder's place. The locked descriptor comes from scratch only
         // so that arrange has one to return.
         return lockedFile(scratch);
     }, "not a folder"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, MarkerFolderTest, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NamedMarkerTest, PrivateFolderIsMadeForTheUserAlone) {
    const std::string tmp = m_dir + "/tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 01777), 0);
    // mkdir applies the umask, so chmod sets the sticky bit and full mode exactly.
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    EnvOverride tmpdir("TMPDIR", tmp.c_str());
    EnvOverride runtime("XDG_RUNTIME_DIR", nullptr);
    const std::string folder = tmp + "/tolvane-" + kUid;

    EXPECT_FALSE(marker::exists("M"));
    EXPECT_FALSE(fileExists(folder)) << "testing creates nothing";
    // With a zero umask, the modes checked below are exactly the ones Holder asks for, with
    // nothing narrowed by the umask.
    const mode_t oldMask = ::umask(0);
    marker::Holder holder;
    const bool held = holder.acquire("M");
    ::umask(oldMask);
    ASSERT_TRUE(held);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may enter the folder; no group or other bits and no sticky or set-id bits are
    // allowed.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat((folder + "/M.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(marker::exists("M"));
    marker::Tester tester;
    EXPECT_TRUE(tester.exists("M"));

    // The folder is checked on every use, not only when it is made.
    holder.release();
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    std::string why;
    // The same Holder is refused once the folder it made earlier is opened to everyone.
    EXPECT_EQ(holder.tryAcquire("M", &why), marker::Acquired::Unavailable);
    EXPECT_NE(why.find("can be written by other users"), std::string::npos) << why;
}

// ---------------------------------------------------------------------------
// The tester that keeps the marker file open between calls: the same answer
// as exists() on every call.

TEST_F(NamedMarkerTest, TesterFollowsAHolderThatStopsAndStarts) {
    marker::Tester tester;
    EXPECT_FALSE(tester.exists("M")) << "no file yet";
    {
        marker::Holder holder;
        ASSERT_TRUE(holder.acquire("M"));
        EXPECT_TRUE(tester.exists("M"));
        // Asked again while held, the answer must not change.
        EXPECT_TRUE(tester.exists("M"));
        // Asking another name in between must not disturb the answer for M.
        EXPECT_FALSE(tester.exists("Other"));
        EXPECT_TRUE(tester.exists("M"));
    }
    EXPECT_FALSE(tester.exists("M")) << "the holder stopped";
    EXPECT_FALSE(marker::exists("M"));
    marker::Holder again;
    // If the Tester held any lock on the file, this acquire would be refused.
    ASSERT_TRUE(again.acquire("M")) << "the tester must not keep a lock of its own";
    EXPECT_TRUE(tester.exists("M"));
    again.release();
    EXPECT_FALSE(tester.exists("M"));
}

TEST_F(NamedMarkerTest, TesterSeesAReplacedFile) {
    marker::Tester tester;
    marker::Holder first;
    ASSERT_TRUE(first.acquire("M"));
    ASSERT_TRUE(tester.exists("M"));
    first.release();
    // Removes the old file, so the next acquire makes a new file at the same path.
    ASSERT_EQ(::unlink(path("M").c_str()), 0);
    marker::Holder second;
    ASSERT_TRUE(second.acquire("M")); // a new file at the same path
    // A Tester still holding the removed file would see no lock there; it must notice the new file
    // at the path.
    EXPECT_TRUE(tester.exists("M"));
    second.release();
    EXPECT_FALSE(tester.exists("M"));
}

TEST_F(NamedMarkerTest, TesterFollowsTheRuntimeFolder) {
    marker::Tester tester;
    marker::Holder holder;
    ASSERT_TRUE(holder.acquire("M"));
    ASSERT_TRUE(tester.exists("M"));
    char tmpl[] = "/tmp/markertest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    {
        EnvOverride other("XDG_RUNTIME_DIR", tmpl);
        // The folder is read from the environment on each call, so the same Tester looks in the
        // new, empty folder.
        EXPECT_FALSE(tester.exists("M"));
    }
    EXPECT_TRUE(tester.exists("M"));
    ::rmdir(tmpl);
}

TEST_F(NamedMarkerTest, HolderWinsAgainstAKeptTesterHammering) {
    marker::Tester tester;
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    // Both threads share the one Tester with the main thread, whose own calls come below.
    std::thread t1([&] {
        while (!stop) {
            tester.exists("M");
            ++calls;
        }
    });
    std::thread t2([&] {
        while (!stop) {
            tester.exists("M");
            ++calls;
        }
    });
    // Both hammer before the holders start.
    while (calls.load() < 200)
        std::this_thread::yield();
    int acquired = 0;
    int seen = 0;
    for (int i = 0; i < 50; ++i) {
        marker::Holder holder;
        acquired += holder.acquire("M") ? 1 : 0;
        // Asked from the main thread while the holder is held, so each of the 50 answers must be
        // yes.
        seen += tester.exists("M") ? 1 : 0;
    }
    stop = true;
    t1.join();
    t2.join();
    EXPECT_EQ(acquired, 50);
    EXPECT_EQ(seen, 50);
}

TEST_F(NamedMarkerTest, HeldByAnotherProcessUntilItEnds) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes the lock and reports the outcome as one byte. It then sleeps in pause until
    // it is killed, so it holds the lock the whole time.
    if (child == 0) {
        marker::Holder holder;
        const char c = holder.acquire("M") ? '1' : '0';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    // Waits at most ten seconds for the child's byte. Closing the write end above means a child
    // that dies before writing gives end of file instead of a hang.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, '1');

    EXPECT_TRUE(marker::exists("M"));
    marker::Tester tester;
    EXPECT_TRUE(tester.exists("M"));
    marker::Holder mine;
    EXPECT_FALSE(mine.acquire("M"));

    // The lock dies with the process, however it ends.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(marker::exists("M"));
    EXPECT_FALSE(tester.exists("M"));
    EXPECT_TRUE(mine.acquire("M"));
}

TEST_F(NamedMarkerTest, ChildProgramsDoNotKeepTheMarker) {
    marker::Holder holder;
    ASSERT_TRUE(holder.acquire("M"));
    pid_t child = -1;
    char arg0[] = "sleep";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    // sleep is started while the lock is held, so it would inherit any descriptor that is not
    // closed on exec.
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

    holder.release();
    // Read while sleep is still alive. If the lock had passed to it, the marker would still read
    // as present after release.
    const bool stillThere = marker::exists("M");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(stillThere);
}

} // namespace
