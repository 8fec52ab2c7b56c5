// vaziv-sim as the tests of the relay and the end-to-end tests see it: its
// answers through the library, its request log, its fault modes and its exit
// statuses.

#include "ForeignUser.h"
#include "LoopbackServer.h"
#include "NamedMarker.h"
#include "SimProcess.h"
#include "VazivLog.h"
#include "pellum.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

using tolvane::test::alphabetText;
using tolvane::test::binPath;
using tolvane::test::ForeignUser;
using tolvane::test::LoopbackServer;
using tolvane::test::SimProcess;
using vaziv::VazivLog;

namespace {

// The marker name the sim holds while it runs; privateFolderOf, the old-style lock test and the
// expected messages spell the same text out, so they change together.
constexpr const char* kMarker = "TMemoManWndMutex";

QStringList toArgs(const std::vector<std::string>& args) {
    QStringList out;
    for (const std::string& a : args)
        out << QString::fromStdString(a);
    return out;
}

// Keeps each record's bytes in log order and drops the numbers; a missing log gives an empty list.
std::vector<std::string> requestsIn(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : VazivLog::read(path))
        out.push_back(r.bytes);
    return out;
}

// The Message line carries a tab and two bytes above 0x7f, so the log must keep raw bytes; the
// text already ends in blank lines, yet the expected log entry still has \r\n\r\n appended.
const std::string kPost = "POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\n"
                          "Protocol: KTW/2.0\r\nMessage: KTW2:MSG\t\x82\xa0\r\n\r\n\r\n";

// One exchange: args follow --log on the sim's command line, call runs one library function into
// the reply buffer and must return 0, reply is the C string expected there, and wire the single
// log record expected.
struct AnswerCase {
    const char* name;
    std::vector<std::string> args;
    std::function<int32_t(char*)> call;
    std::string reply;
    std::string wire; // what the log must hold; empty: nothing logged
};

class VazivSimAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// A fresh temporary folder per case means the log holds only this case's request.
TEST_P(VazivSimAnswerTest, AnswersAndLogs) {
    const AnswerCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string log = dir.filePath("requests.log").toStdString();
    SimProcess sim;
    ASSERT_TRUE(sim.start("vaziv-sim", QStringList{"--log", QString::fromStdString(log)} + toArgs(c.args)))
        << sim.error().toStdString();
    // Expected to be 1 in every row, even with --no-listen, whose call then fails to connect.
    EXPECT_EQ(pellum_CheckVAziv(), 1);

    // Filled with '#' so an empty expected reply proves a NUL was written at the start; the 64000
    // bytes also bound the reply_size row: 70000 asked for, 63999 characters plus the NUL arrive.
    std::vector<char> reply(64000, '#');
    ASSERT_EQ(c.call(reply.data()), 0);
    EXPECT_EQ(std::string(reply.data()), c.reply);
    // Logged before it was answered, so it is there now.
    const std::vector<std::string> expected =
        c.wire.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wire};
    // An empty wire means no record at all, which only the --no-listen row expects.
    EXPECT_EQ(requestsIn(log), expected);
}

int32_t list(char* r) { return pellum_GetList("127.0.0.1", r); }

// clang-format off
const AnswerCase kAnswerCases[] = {
    {"list_with_scripts", {"12AB,RMX-KTSAMPLE", "34CD,PE-LUNO-001"}, list,
     "ETag: 12AB,RMX-KTSAMPLE\r\nETag: 34CD,PE-LUNO-001\r\nConnection: close\r\n", "LIST ZEVA/1.2\r\n\r\n"},
    {"list_script_text_as_given", {"12AB , RMX-KTSAMPLE", "NOCOMMA"}, list,
     "ETag: 12AB , RMX-KTSAMPLE\r\nETag: NOCOMMA\r\nConnection: close\r\n", "LIST ZEVA/1.2\r\n\r\n"},
    {"list_without_scripts", {}, list, "404 Not Found\r\n", "LIST ZEVA/1.2\r\n\r\n"},
    {"post_logged_verbatim", {"12AB,RMX-KTSAMPLE"}, [](char* r) { return pellum_Send(nullptr, kPost.c_str(), r); },
     "200 OK\r\n", kPost + "\r\n\r\n"},
    {"property", {}, [](char* r) { return pellum_GetRep("127.0.0.1", "E", "S", "P", r); }, "200 OK\r\n",
     "PROPERTY ZEVA/1.1\r\nTargetETag: E\r\nTargetScript: S\r\nPropertyName: P\r\n\r\n"},
    {"load", {}, [](char* r) { return pellum_LoadScript("127.0.0.1", "E", "x", r); }, "200 OK\r\n",
     "LOAD ZEVA/1.3\r\nTargetETag: E\r\nScript: x\r\n\r\n"},
    {"exit", {}, [](char* r) { return pellum_EndScript("127.0.0.1", "E", r); }, "200 OK\r\n",
     "EXIT ZEVA/1.3\r\nTargetETag: E\r\n\r\n"},
    {"unknown_kind", {}, [](char* r) { return pellum_Send("127.0.0.1", "GET / HTTP/1.0", r); },
     "400 Bad Request\r\n", "GET / HTTP/1.0\r\n\r\n"},
    {"kind_is_case_sensitive", {}, [](char* r) { return pellum_Send("127.0.0.1", "list ZEVA/1.2", r); },
     "400 Bad Request\r\n", "list ZEVA/1.2\r\n\r\n"},
    {"text_after_the_empty_line_kept", {}, [](char* r) { return pellum_Send("127.0.0.1", "POST x\r\n\r\nrest", r); },
     "200 OK\r\n", "POST x\r\n\r\nrest\r\n\r\n"},
    {"slow", {"--slow", "300"}, list, "404 Not Found\r\n", "LIST ZEVA/1.2\r\n\r\n"},
    {"close_without_answer", {"--close"}, list, "", "LIST ZEVA/1.2\r\n\r\n"},
    {"reply_size", {"--reply-size=70000"}, list, alphabetText(63999, 'a'), "LIST ZEVA/1.2\r\n\r\n"},
    {"reply_size_zero", {"--reply-size", "0", "A,B"}, list, "", "LIST ZEVA/1.2\r\n\r\n"},
    {"silent_costs_the_time_out", {"--silent"}, list, "Error:Timeout", "LIST ZEVA/1.2\r\n\r\n"},
    {"no_listen_holds_the_marker_only", {"--no-listen"}, list, "Error:Server Connection Failure", ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, VazivSimAnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three POSTs in one sim run must come back as records 1, 2 and 3, each holding its request with
// \r\n\r\n appended.
TEST(VazivSimTest, LogsRequestsInOrder) {
    QTemporaryDir dir;
    const std::string log = dir.filePath("requests.log").toStdString();
    SimProcess sim;
    ASSERT_TRUE(sim.start("vaziv-sim", {"--log", QString::fromStdString(log), "A,B"})) << sim.error().toStdString();
    std::vector<std::string> sent;
    std::vector<char> reply(64000);
    for (int i = 0; i < 3; ++i) {
        // The index in the Message line makes every request differ, so a swapped or repeated
        // record fails the byte comparison.
        const std::string request = "POST ZEVA/1.1\r\nMessage: KTW:" + std::to_string(i) + "\r\n\r\n\r\n";
        ASSERT_EQ(pellum_Send("127.0.0.1", request.c_str(), reply.data()), 0);
        sent.push_back(request + "\r\n\r\n");
    }
    const auto records = VazivLog::read(log);
    ASSERT_EQ(records.size(), 3u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].number, static_cast<long>(i + 1));
        EXPECT_EQ(records[i].bytes, sent[i]);
    }
    // Every record went in whole: no complaint about the log.
    sim.process().terminate();
    ASSERT_TRUE(sim.process().waitForFinished(10000));
    EXPECT_FALSE(sim.process().readAllStandardError().contains("cannot write the log"));
}

// The marker appears once the sim is up and is gone after SIGTERM, with a normal exit and code 0.
TEST(VazivSimTest, TerminateEndsCleanlyAndDropsTheMarker) {
    SimProcess sim;
    ASSERT_TRUE(sim.start("vaziv-sim", {})) << sim.error().toStdString();
    EXPECT_TRUE(marker::exists(kMarker));
    sim.process().terminate();
    ASSERT_TRUE(sim.process().waitForFinished(10000));
    EXPECT_EQ(sim.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.process().exitCode(), 0);
    EXPECT_FALSE(marker::exists(kMarker));
}

// ---------------------------------------------------------------------------
// Refusing to start.

struct StartCase {
    // holdPort and holdMarker make this test take the port or the marker before the sim starts;
    // exitCode and message are what the sim must end with.
    const char* name;
    QStringList args;
    bool holdPort;
    bool holdMarker;
    int exitCode;
    const char* message; // part of stderr
};

class VazivSimStartTest : public ::testing::TestWithParam<StartCase> {};

// A plain QProcess is used because the sim is expected to exit without starting; the table maps
// bad options to 1, a taken port to 2 and a held marker to 3.
TEST_P(VazivSimStartTest, ExitsWithStatus) {
    const StartCase& c = GetParam();
    LoopbackServer portHolder;
    if (c.holdPort) {
        ASSERT_TRUE(portHolder.start({})) << portHolder.error();
    }
    marker::Holder vaziv;
    if (c.holdMarker) {
        ASSERT_TRUE(vaziv.acquire(kMarker));
    }

    QProcess sim;
    sim.start(binPath("vaziv-sim"), c.args);
    ASSERT_TRUE(sim.waitForFinished(10000));
    // Stopped only after the sim has finished, so the port stays taken through its whole run.
    portHolder.stop();
    EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.exitCode(), c.exitCode);
    const QString err = QString::fromUtf8(sim.readAllStandardError());
    EXPECT_TRUE(err.contains(c.message)) << err.toStdString();
    // Stdout must not begin with ready: the sim never announced itself as started.
    EXPECT_FALSE(sim.readAllStandardOutput().startsWith("ready"));
}

// clang-format off
const StartCase kStartCases[] = {
    {"port_taken", {}, true, false, 2, "port 21923 on 127.0.0.1 is already in use"},
    {"vaziv_already_running", {}, false, true, 3, "is held by another process"},
    {"unknown_option", {"--fast"}, false, false, 1, "unknown option --fast"},
    {"port_out_of_range", {"--port", "70000"}, false, false, 1, "--port needs a number"},
    {"missing_value", {"--slow"}, false, false, 1, "--slow needs a value"},
    {"silent_and_close", {"--silent", "--close"}, false, false, 1, "exclude each other"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, VazivSimStartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Another user (nobody) holding the port or the marker's place: vaziv-sim
// names them and does not start.

const std::string kUid = std::to_string(::geteuid());

// plant turns nobody's shared folder into the arguments nobody.start passes on; message is the
// part of stderr expected.
struct ForeignStartCase {
    const char* name;
    bool runtimeFolder; // else no XDG_RUNTIME_DIR: the private folder in nobody's shared temp folder
    std::vector<std::string> (*plant)(const std::string& shared); // foreign-peer arguments
    const char* message;
};

class VazivSimForeignTest : public ::testing::TestWithParam<ForeignStartCase> {};

// Skipped with ForeignUser's reason when no second user can be run; otherwise the sim must refuse
// with exit code 4 and nobody's peer must finish with no error text.
TEST_P(VazivSimForeignTest, RefusesAndNamesTheUser) {
    std::string missing;
    if (!ForeignUser::available(&missing))
        GTEST_SKIP() << missing;
    const ForeignStartCase& c = GetParam();
    ForeignUser nobody;
    std::optional<tolvane::test::MarkersInSharedFolder> markers;
    // Built before nobody.start and only for rows without a runtime folder, so the shared folder
    // is where markers are looked for before the peer plants anything.
    if (!c.runtimeFolder)
        markers.emplace(nobody);
    ASSERT_TRUE(nobody.start(c.plant(nobody.sharedFolder()))) << nobody.error();

    QProcess sim;
    sim.start(binPath("vaziv-sim"), {});
    ASSERT_TRUE(sim.waitForFinished(10000));
    EXPECT_EQ(sim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(sim.exitCode(), 4);
    const QString err = QString::fromUtf8(sim.readAllStandardError());
    EXPECT_TRUE(err.contains(c.message)) << err.toStdString();
    EXPECT_FALSE(sim.readAllStandardOutput().startsWith("ready"));
    EXPECT_EQ(nobody.finish(), "");
}

// The private folder the sim would use for this test's own uid, made and locked by nobody: for a
// shared folder S and euid 1000, S/tolvane-1000 and S/tolvane-1000/TMemoManWndMutex.lock.
std::vector<std::string> privateFolderOf(const std::string& shared) {
    const std::string dir = shared + "/tolvane-" + kUid;
    return {"--mkdir", dir, "--lock", dir + "/TMemoManWndMutex.lock", "--listen", "127.0.0.1"};
}

// clang-format off
const ForeignStartCase kForeignStartCases[] = {
    {"port_held_on_the_loopback_address", true,
     [](const std::string&) { return std::vector<std::string>{"--listen", "127.0.0.1"}; },
     "port 21923 on 127.0.0.1 is held by another user (uid 65534)"},
    {"port_held_on_any_address", true,
     [](const std::string&) { return std::vector<std::string>{"--listen", "0.0.0.0"}; },
     "port 21923 on 127.0.0.1 is held by another user (uid 65534)"},
    {"private_folder_planted", false, privateFolderOf,
     "the marker TMemoManWndMutex is held by another user (uid 65534): "},
    {"private_folder_replaced_by_a_symlink", false,
     [](const std::string& shared) {
         // nobody's own folder holds the lock and this user's private folder path is a symlink to
         // it, written as link=target; the sim must refuse as if the folder were planted.
         const std::string dir = shared + "/theirs";
         return std::vector<std::string>{"--mkdir", dir, "--lock", dir + "/TMemoManWndMutex.lock",
                                         "--symlink", shared + "/tolvane-" + kUid + "=" + dir};
     },
     "the marker TMemoManWndMutex is held by another user (uid 65534): "},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, VazivSimForeignTest, ::testing::ValuesIn(kForeignStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A lock file where markers used to live, held by another user, is no
// marker: vaziv-sim starts in its private folder and serves.
TEST(VazivSimTest, StartsBesideAnOldStyleLockFileOfAnotherUser) {
    std::string missing;
    if (!ForeignUser::available(&missing))
        GTEST_SKIP() << missing;
    ForeignUser nobody;
    tolvane::test::MarkersInSharedFolder markers(nobody);
    // The lock file sits directly in the shared folder as TMemoManWndMutex-<uid>.lock, not inside
    // the private folder, and marker::exists must not count it.
    ASSERT_TRUE(nobody.start({"--lock", nobody.sharedFolder() + "/" + kMarker + "-" + kUid + ".lock"}))
        << nobody.error();
    EXPECT_FALSE(marker::exists(kMarker));
    SimProcess sim;
    ASSERT_TRUE(sim.start("vaziv-sim", {"A,B"})) << sim.error().toStdString();
    EXPECT_TRUE(marker::exists(kMarker));
    std::vector<char> reply(64000);
    ASSERT_EQ(pellum_GetList(nullptr, reply.data()), 0);
    EXPECT_EQ(std::string(reply.data()), "ETag: A,B\r\nConnection: close\r\n");
}

} // namespace
