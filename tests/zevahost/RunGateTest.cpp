// What zeva-host lets a script run: its "#!" interpreter, what
// "#!/usr/bin/env NAME" finds on PATH, an interpreter that is a script
// itself, and the zeva-notify of the notify script, each judged with its
// folders. Another user's files are made by chown, so the cases need root.

#include "RunGate.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zevahost;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class RunGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make another user's files";
        char tmpl[] = "/tmp/rungate-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        if (!m_dir.empty())
            std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // A folder under the test's, of owner, with mode.
    std::string folder(const std::string& name, uid_t owner = 0, mode_t mode = 0755) {
        const std::string path = m_dir + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(::chown(path.c_str(), owner, owner ? kNogroup : 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    static std::string program(const std::string& path, const std::string& text, uid_t owner = 0) {
        std::ofstream(path) << text;
        EXPECT_EQ(::chown(path.c_str(), owner, owner ? kNogroup : 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }
    // The check of a script with this text, under gate.
    RunCheck check(const RunGate& gate, const std::string& text) {
        const std::string path = program(m_dir + "/script", text);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const RunCheck c = gate.check(fd, path, text);
        ::close(fd);
        return c;
    }

    std::string m_dir;
    const trust::Owner m_owner{0, std::nullopt};
};

// A script's interpreter, named by path, with the folder that holds it.
TEST_F(RunGateTest, TheInterpreterAndItsFoldersAreJudged) {
    const std::string mine = folder("mine");
    const std::string theirs = folder("theirs", kNobody, 0755);
    const std::string open = folder("open", 0, 0777);
    // Interpreters as programs (no "#!" line of their own).
    program(mine + "/tool", "binary\n");
    program(theirs + "/tool", "binary\n");
    program(open + "/tool", "binary\n");
    program(mine + "/others", "binary\n", kNobody);
    ASSERT_EQ(::symlink("tool", (mine + "/linked").c_str()), 0);
    ASSERT_EQ(::symlink((theirs + "/tool").c_str(), (mine + "/to-theirs").c_str()), 0);
    ASSERT_EQ(::symlink("tool", (mine + "/their-link").c_str()), 0);
    ASSERT_EQ(::lchown((mine + "/their-link").c_str(), kNobody, kNogroup), 0);
    // A "#!" interpreter that is a script: one level is followed.
    program(mine + "/runs-theirs", "#!" + theirs + "/tool\n");
    program(mine + "/runs-mine", "#!" + mine + "/tool\n");
    program(mine + "/two-levels", "#!" + mine + "/runs-mine\n");

    struct Case {
        const char* name;
        std::string interpreter;
        std::string says; // empty: it runs
    };
    const Case cases[] = {
        {"root's, in the system's folder", "/bin/sh", ""},
        {"mine", mine + "/tool", ""},
        {"a link to mine, as python3 -> python3.11", mine + "/linked", ""},
        {"in another user's folder", theirs + "/tool", "the folder " + theirs + " belongs to another user"},
        {"in a folder others may write", open + "/tool", "can be written by other users (mode 0777)"},
        {"another user's file", mine + "/others", "the file " + mine + "/others belongs to another user"},
        {"a link to a file in another user's folder", mine + "/to-theirs", "the folder " + theirs + " belongs"},
        {"another user's link", mine + "/their-link", "the link " + mine + "/their-link belongs to another user"},
        {"a script whose interpreter is another user's", mine + "/runs-theirs",
         "named by the first line of " + mine + "/runs-theirs"},
        {"a script run by a script", mine + "/runs-mine", ""},
        {"two levels of scripts", mine + "/two-levels", "follows such a chain one level only"},
    };
    const RunGate gate(std::string("/usr/bin:/bin"), m_owner, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunCheck r = check(gate, "#!" + c.interpreter + "\necho hi\n");
        EXPECT_EQ(r.state, c.says.empty() ? "" : "cannot run") << r.reason;
        if (!c.says.empty()) {
            EXPECT_NE(r.reason.find(c.says), std::string::npos) << r.reason;
            EXPECT_NE(r.reason.find("named by the first line"), std::string::npos) << r.reason;
        }
    }
}

// A program reached through links: as many as the kernel follows, and no more.
TEST_F(RunGateTest, LinksToAnInterpreterAreFollowedUpToTheKernelsBound) {
    const std::string mine = folder("mine");
    program(mine + "/tool", "binary\n");
    // link0 -> tool, linkN -> link(N-1): linkN is N + 1 links from the tool.
    std::string previous = "tool";
    for (int i = 0; i <= RunGate::kMaxLinks; ++i) {
        const std::string name = "link" + std::to_string(i);
        ASSERT_EQ(::symlink(previous.c_str(), (mine + "/" + name).c_str()), 0);
        previous = name;
    }
    const RunGate gate(std::string("/usr/bin:/bin"), m_owner, {});
    const std::string atBound = mine + "/link" + std::to_string(RunGate::kMaxLinks - 1);
    const std::string beyond = mine + "/link" + std::to_string(RunGate::kMaxLinks);
    EXPECT_EQ(RunGate::kMaxLinks, 40);
    EXPECT_EQ(gate.judgeProgram(atBound, "the interpreter", 0), "");
    const std::string refused = gate.judgeProgram(beyond, "the interpreter", 0);
    EXPECT_NE(refused.find(std::strerror(ELOOP)), std::string::npos) << refused;
}

// "#!/usr/bin/env NAME": what env finds on PATH, and no folder before it
// that another user could put NAME into.
TEST_F(RunGateTest, WhatEnvFindsOnPathIsJudged) {
    const std::string mine = folder("mine");
    const std::string theirs = folder("theirs", kNobody, 0755);
    const std::string open = folder("open", 0, 0777);
    const std::string empty = folder("empty");
    program(mine + "/tool", "#!/bin/sh\n");
    program(theirs + "/tool", "#!/bin/sh\n");
    struct Case {
        const char* name;
        std::string path;
        std::string line;
        std::string says; // empty: it runs
    };
    const Case cases[] = {
        {"sh, clean", "/usr/bin:/bin", "#!/usr/bin/env sh", ""},
        {"mine first", mine + ":/usr/bin", "#!/usr/bin/env tool", ""},
        {"an empty folder of mine first", empty + ":" + mine, "#!/usr/bin/env tool", ""},
        {"another user's folder first", theirs + ":" + mine, "#!/usr/bin/env tool",
         "tool on PATH is " + theirs + "/tool, named by the first line (for /usr/bin/env): the folder " + theirs +
             " belongs to another user"},
        {"another user's folder first, without it", folder("theirs-empty", kNobody, 0777) + ":" + mine,
         "#!/usr/bin/env tool",
         "tool on PATH, named by the first line (for /usr/bin/env): another user could put a tool into " + m_dir +
             "/theirs-empty"},
        {"a missing folder in one others may write", open + "/none:" + mine, "#!/usr/bin/env tool",
         "another user could put a tool into " + open + "/none"},
        {"after the hit, nothing counts", mine + ":" + theirs, "#!/usr/bin/env tool", ""},
        {"not found", empty, "#!/usr/bin/env tool",
         "tool not found on PATH, named by the first line (for /usr/bin/env)"},
        {"an option first", "/usr/bin:/bin", "#!/usr/bin/env -S sh -e", "cannot be told"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunGate gate(c.path, m_owner, {});
        const RunCheck r = check(gate, c.line + "\necho hi\n");
        EXPECT_EQ(r.state, c.says.empty() ? "" : "cannot run") << r.reason;
        if (!c.says.empty()) {
            EXPECT_NE(r.reason.find(c.says), std::string::npos) << r.reason;
        }
    }
    EXPECT_EQ(RunGate(empty + "::" + mine, m_owner, {}).lookup("tool"), mine + "/tool");
    EXPECT_EQ(RunGate(std::nullopt, m_owner, {}).lookup("sh"), "/bin/sh") << "env's PATH when none is set";
}

// The notify script runs the zeva-notify beside zeva-host (ZEVA_HOST_DIR),
// else the one on PATH; each must pass, and zeva-host's folder is told to
// the scripts only when the one there passed.
TEST_F(RunGateTest, TheNotifyScriptsProgramIsJudged) {
    const std::string wrapper = "#!/bin/sh\nexec \"$ZEVA_HOST_DIR/zeva-notify\"\n";
    const std::string good = folder("good");
    program(good + "/zeva-notify", "#!/bin/sh\n");
    const std::string planted = folder("planted", 0, 0777);
    program(planted + "/zeva-notify", "#!/bin/sh\n", kNobody);
    const std::string shared = folder("shared", 0, 0777);
    const std::string theirs = folder("theirs", kNobody, 0755);
    program(theirs + "/zeva-notify", "#!/bin/sh\n", kNobody);
    const std::string none = folder("none");
    struct Case {
        const char* name;
        std::string hostDir, path;
        std::string says;    // empty: it runs
        std::string toldDir; // ZEVA_HOST_DIR
    };
    const Case cases[] = {
        {"beside zeva-host", good, none, "", good},
        {"planted beside zeva-host", planted, good, "zeva-notify beside zeva-host: the folder " + planted, ""},
        {"none beside a shared zeva-host, on PATH", shared, good, "", ""},
        {"another user's on PATH", none, theirs,
         "zeva-notify on PATH is " + theirs + "/zeva-notify, run by the notify script: the folder " + theirs, ""},
        {"none anywhere: the script says so", none, none, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunGate gate(c.path, m_owner, c.hostDir);
        const RunCheck r = check(gate, wrapper);
        EXPECT_EQ(r.state, c.says.empty() ? "" : "cannot run") << r.reason;
        EXPECT_NE(r.reason.find(c.says), std::string::npos) << r.reason;
        EXPECT_EQ(r.hostDir, c.toldDir);
        // Another script is not refused for it, and is told the folder alike.
        const RunCheck other = check(gate, "#!/bin/sh\necho hi\n");
        EXPECT_TRUE(other) << other.reason;
        EXPECT_EQ(other.hostDir, c.toldDir);
    }
}

} // namespace
