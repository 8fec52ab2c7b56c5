// What `zeva-host --status` shows: the STATUS answer, read back as it came
// from a server that may not be zeva-host at all, and the printed table.

#include "HostStatus.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace zevahost;

namespace {

// A record with all 10 fields filled, describing a script that kept failing. Tests change single
// fields of it.
ScriptStatus crashed() {
    return {"crash", "CRASH", "0A1B2C3D", "-",        "failed",
            "0",     "0",     "3",        "status 3", "it ended within 1 s of its start 4 times in a row"};
}

// statusReply followed by parseStatusReply must give back equal records, including one whose unset
// fields keep their defaults.
TEST(HostStatusTest, AnswerReadsBackAsItWasSent) {
    ScriptStatus skipped;
    skipped.name = "notes";
    skipped.state = "skipped";
    skipped.reason = "not executable; chmod u+x /home/a/scripts/notes";
    const std::vector<ScriptStatus> sent{crashed(), skipped};
    std::vector<ScriptStatus> got;
    std::string error;
    ASSERT_TRUE(parseStatusReply(statusReply(sent), got, error)) << error;
    EXPECT_EQ(got, sent);

    // A TAB or a line break inside a field (a folder's name) keeps the line whole.
    ScriptStatus odd = skipped;
    // The TAB, CR and LF each become one space. The forged "Script:" stays inside the reason and
    // never starts a line of its own.
    odd.reason = "chmod u+x /x\ty\r\nScript: forged";
    ASSERT_TRUE(parseStatusReply(statusReply({odd}), got, error)) << error;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, "chmod u+x /x y  Script: forged");
}

TEST(HostStatusTest, WhatIsNotAStatusAnswerIsRefused) {
    const std::string good = statusReply({crashed()});
    struct Case {
        const char* name;
        std::string reply;
        const char* error;
    };
    // Each refusal names its cause in error. The first line is quoted with control bytes written
    // as \x escapes, so another server's answer reaches the terminal as text. An empty name counts
    // as a missing field.
    const Case cases[] = {
        {"empty", "", "an empty answer"},
        {"another server's", "400 Bad Request\r\n", "the answer 400 Bad Request"},
        {"a control in the first line", "HTTP/1.1 200\x1b[2J\r\n", "the answer HTTP/1.1 200\\x1b[2J"},
        {"a field short", "200 OK\r\nScript: a\tb\tc\r\n", "a script line without its 10 fields"},
        {"no name", "200 OK\r\nScript: \tb\tc\td\te\tf\tg\th\ti\tj\r\n", "a script line without its 10 fields"},
    };
    for (const Case& c : cases) {
        std::vector<ScriptStatus> got;
        std::string error;
        EXPECT_FALSE(parseStatusReply(c.reply, got, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // Lines of another kind are passed over; no script is a valid answer.
    std::vector<ScriptStatus> got;
    std::string error;
    // A trailing line of another kind is passed over, not refused.
    EXPECT_TRUE(parseStatusReply(good + "Later: x\r\n", got, error));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(parseStatusReply("200 OK\r\n", got, error));
    EXPECT_TRUE(got.empty());
}

TEST(HostStatusTest, StateAndExitInWords) {
    using std::chrono::milliseconds;
    struct Case {
        int ms;
        const char* text;
    };
    // Milliseconds round up to whole seconds, and negative values count as 0. For example, 1 ms
    // and 1000 ms both give 1 s, and 1001 ms gives 2 s.
    const Case cases[] = {{0, "restarting in 0 s"},
                          {1, "restarting in 1 s"},
                          {1000, "restarting in 1 s"},
                          {1001, "restarting in 2 s"},
                          {-5, "restarting in 0 s"}};
    for (const Case& c : cases)
        EXPECT_EQ(restartingText(milliseconds(c.ms)), c.text) << c.ms;
    // 3 << 8 is the wait status of a normal exit with code 3. A status equal to SIGKILL means the
    // script was killed by signal 9.
    EXPECT_EQ(exitText(3 << 8), "status 3");
    EXPECT_EQ(exitText(SIGKILL), "signal 9");
}

TEST(HostStatusTest, TableLinesUpTheColumnsAndShowsControlsAsText) {
    ScriptStatus evil = crashed();
    evil.name = "a";
    // The escape and bell bytes must appear in the table as \x1b and \x07 text, never raw.
    evil.reason = "\x1b]0;owned\x07";
    const std::string table = statusTable({crashed(), evil});
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    EXPECT_NE(table.find("\\x1b]0;owned\\x07"), std::string::npos) << table;
    std::vector<std::string> lines;
    // The table is split at each \n, and a last line without one would be dropped. The count of 3
    // therefore also checks that the table ends in a newline.
    for (std::size_t at = 0, eol; (eol = table.find('\n', at)) != std::string::npos; at = eol + 1)
        lines.push_back(table.substr(at, eol - at));
    ASSERT_EQ(lines.size(), 3u) << table;
    EXPECT_EQ(lines[0].rfind("NAME", 0), 0u);
    // Each column starts at the same place on every line.
    for (const char* head : {"CODE", "STATE", "LAST EXIT", "REASON"}) {
        const std::size_t column = lines[0].find(head);
        ASSERT_NE(column, std::string::npos) << head;
        // On both data rows, the byte before each heading's column is a space and the byte at it
        // is not. Each column thus starts where its heading does, whatever the width of the names.
        EXPECT_EQ(lines[1][column - 1], ' ') << head;
        EXPECT_NE(lines[1][column], ' ') << head;
        EXPECT_NE(lines[2][column], ' ') << head;
    }
    EXPECT_EQ(lines[1].substr(lines[0].find("STATE"), 6), "failed");
}

} // namespace
