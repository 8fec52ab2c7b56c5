// The named marker: where its lock file lives, what counts as "exists", and
// that the lock belongs to the holding process alone.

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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Sets or clears one environment variable for a test and puts it back after.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvOverride() {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Each test gets a fresh runtime folder of its own.
class NamedMarkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/markertest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_env.emplace("XDG_RUNTIME_DIR", m_dir.c_str());
    }
    void TearDown() override {
        m_env.reset();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name + ".lock"; }

    std::string m_dir;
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
    EXPECT_EQ(marker::markerPath("TKTWndMutex"), GetParam().path);
}

const std::string kUid = std::to_string(::getuid());

// clang-format off
const PathCase kPathCases[] = {
    {"runtime_folder", "/run/user/1000", "/var/tmp", "/run/user/1000/TKTWndMutex.lock"},
    {"runtime_folder_trailing_slash", "/run/user/1000/", nullptr, "/run/user/1000/TKTWndMutex.lock"},
    {"no_runtime_folder_uses_tmpdir", nullptr, "/var/tmp", "/var/tmp/TKTWndMutex-" + kUid + ".lock"},
    {"empty_runtime_folder_counts_as_none", "", "/var/tmp/", "/var/tmp/TKTWndMutex-" + kUid + ".lock"},
    {"nothing_set_uses_tmp", nullptr, nullptr, "/tmp/TKTWndMutex-" + kUid + ".lock"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, MarkerPathTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What the test answers for the things that can be found at the path.

struct ExistsCase {
    const char* name;
    void (*arrange)(const std::string& path);
};

class MarkerExistsTest : public NamedMarkerTest, public ::testing::WithParamInterface<ExistsCase> {};

TEST_P(MarkerExistsTest, NotThereWithoutAHolder) {
    const std::string p = path("M");
    GetParam().arrange(p);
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
        EXPECT_TRUE(holder.acquire("M")) << "acquiring the held name again";

        marker::Holder second;
        EXPECT_FALSE(second.acquire("M"));
        EXPECT_FALSE(second.held());

        holder.release();
        EXPECT_FALSE(holder.held());
        EXPECT_FALSE(marker::exists("M"));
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
    const int planted = ::open(path("Foreign").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(planted, 0);
    ::close(planted);
    const bool root = ::geteuid() == 0;
    if (root) { // another user's file; only root can plant one here
        ASSERT_EQ(::chown(path("Foreign").c_str(), 65534, 65534), 0);
    }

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
         root ? "belongs to another user" : ""},
    };
    // clang-format on
    for (const Row& r : rows) {
        marker::Holder h;
        std::string why;
        EXPECT_EQ(h.tryAcquire(r.name, &why), r.expected) << r.name;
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
    EXPECT_TRUE(marker::exists("A")) << "a failed switch keeps the old marker";

    blocker.release();
    EXPECT_TRUE(holder.acquire("B"));
    EXPECT_FALSE(marker::exists("A"));
    EXPECT_TRUE(marker::exists("B"));
}

TEST_F(NamedMarkerTest, HolderWinsAgainstTestersHammering) {
    std::atomic<bool> stop{false};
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
    EXPECT_EQ(acquired, 50);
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
        EXPECT_TRUE(tester.exists("M"));
        EXPECT_FALSE(tester.exists("Other"));
        EXPECT_TRUE(tester.exists("M"));
    }
    EXPECT_FALSE(tester.exists("M")) << "the holder stopped";
    EXPECT_FALSE(marker::exists("M"));
    marker::Holder again;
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
    ASSERT_EQ(::unlink(path("M").c_str()), 0);
    marker::Holder second;
    ASSERT_TRUE(second.acquire("M")); // a new file at the same path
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
        EXPECT_FALSE(tester.exists("M"));
    }
    EXPECT_TRUE(tester.exists("M"));
    ::rmdir(tmpl);
}

TEST_F(NamedMarkerTest, HolderWinsAgainstAKeptTesterHammering) {
    marker::Tester tester;
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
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
    if (child == 0) {
        marker::Holder holder;
        const char c = holder.acquire("M") ? '1' : '0';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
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
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);

    holder.release();
    const bool stillThere = marker::exists("M");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(stillThere);
}

} // namespace
