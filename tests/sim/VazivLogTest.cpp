// Reading back vaziv-sim's request log, including a log caught mid-write.

#include "VazivLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vaziv::VazivLog;

// One table row: name is the test's suffix, text is the whole log as read, and requests are the
// bytes of each record expected back, in order.
struct LogCase {
    const char* name;
    std::string text;
    std::vector<std::string> requests;
};

class VazivLogParseTest : public ::testing::TestWithParam<LogCase> {};

// Only complete records count: a row ending in a partial record expects just the records before
// it, and foreign text or a negative length yields none.
TEST_P(VazivLogParseTest, ReadsCompleteRecords) {
    const auto records = VazivLog::parse(GetParam().text);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Records are numbered from 1 in log order, so the i-th record must carry i + 1.
        EXPECT_EQ(records[i].number, static_cast<long>(i + 1));
        got.push_back(records[i].bytes);
    }
    EXPECT_EQ(got, GetParam().requests);
}

// sizeof counts the array's own terminating NUL, hence the - 1; the length-taking constructor
// keeps the embedded \0 and \xff, which a plain char* would cut off.
constexpr char kTrickyBytes[] = "LIST\r\n\nREQUEST 9 9\n\0\xff";
const std::string kTricky(kTrickyBytes, sizeof kTrickyBytes - 1);

// clang-format off
const LogCase kLogCases[] = {
    {"empty", "", {}},
    {"one", VazivLog::format(1, "LIST ZEVA/1.2\r\n\r\n"), {"LIST ZEVA/1.2\r\n\r\n"}},
    {"empty_request", VazivLog::format(1, ""), {""}},
    {"body_with_newlines_nul_and_header_text", VazivLog::format(1, kTricky) + VazivLog::format(2, "x"),
     {kTricky, "x"}},
    {"body_still_being_written", VazivLog::format(1, "a") + "REQUEST 2 10\nabc", {"a"}},
    {"header_still_being_written", VazivLog::format(1, "a") + "REQUEST 2 1", {"a"}},
    {"record_without_its_closing_newline", VazivLog::format(1, "a") + "REQUEST 2 1\nb", {"a"}},
    {"length_that_does_not_fit", VazivLog::format(1, "a") + "REQUEST 2 1\nbc\n", {"a"}},
    {"foreign_text", "hello\n", {}},
    {"negative_length", "REQUEST 1 -1\n\n", {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, VazivLogParseTest, ::testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A path that cannot exist reads as an empty list, not an error.
TEST(VazivLogTest, MissingFileReadsAsNoRecords) { EXPECT_TRUE(VazivLog::read("/nonexistent/vaziv.log").empty()); }

} // namespace
