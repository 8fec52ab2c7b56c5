// The LIST reply (its kind and the scripts it lists) and the POST requests
// that carry a payload line, byte for byte.

#include "ListReply.h"
#include "PostRequest.h"
#include "QtPrinters.h"
#include "CaseName.h"

#include <gtest/gtest.h>

#include <vector>

namespace relay {
// Found by argument-dependent lookup, so it lives beside the type.
void PrintTo(const ScriptEntry& e, std::ostream* os) {
    *os << "{\"" << e.ETag.toStdString() << "\", \"" << e.ScriptCode.toStdString() << "\"}";
}
} // namespace relay

namespace {

using tolvane::test::PrintTo;

using relay::ListOutcome;
using relay::ScriptEntry;

// caseName hands gtest the row's name as the test-name suffix, so every name in a table must be
// unique and made only of letters, digits and underscores.
std::string caseName(const char* name) { return name; }

// ---------------------------------------------------------------- kind

struct KindCase {
    const char* name;
    // Passed as ClassifyListReply's first argument. The rows show that -1 gives CommandMissing
    // whatever the reply says, and that any other nonzero value (-2, 1) gives Ignored. Only 0 lets
    // the reply text decide.
    qint32 result;
    // Read only when result is 0. Error texts must match whole, in any letter case: one trailing
    // CR LF or a missing blank after the colon turns them into Listed. "404 Not Found" need only
    // start the reply, and an empty reply is Listed.
    QString reply;
    ListOutcome expected;
};

// clang-format off
const KindCase kKindCases[] = {
    {"ResultMinusOneWinsOverReply", -1, "Error:Server Connection Failure", ListOutcome::CommandMissing},
    {"ResultMinusOneEmptyReply", -1, "", ListOutcome::CommandMissing},
    {"OtherNegativeResult", -2, "ETag: A,B", ListOutcome::Ignored},
    {"PositiveResult", 1, "ETag: A,B", ListOutcome::Ignored},
    {"ConnectionFailure", 0, "Error:Server Connection Failure", ListOutcome::ConnectionFailure},
    {"ConnectionFailureUpperCase", 0, "ERROR:SERVER CONNECTION FAILURE", ListOutcome::ConnectionFailure},
    {"ConnectionFailureLowerCase", 0, "error:server connection failure", ListOutcome::ConnectionFailure},
    {"ServerNotOwnedIsAConnectionFailure", 0, "Error:Server Not Owned By User", ListOutcome::ConnectionFailure},
    {"ServerNotOwnedAnyCase", 0, "ERROR:server not owned by user", ListOutcome::ConnectionFailure},
    {"ConnectionFailureWithLineBreakIsNoMatch", 0, "Error:Server Connection Failure\r\n", ListOutcome::Listed},
    {"NotAlive", 0, "Error: VAziv Is Not Alive", ListOutcome::VAzivNotAlive},
    {"NotAliveMixedCase", 0, "eRROR: vaziv IS not ALIVE", ListOutcome::VAzivNotAlive},
    {"NotAliveWithoutBlankIsNoMatch", 0, "Error:VAziv Is Not Alive", ListOutcome::Listed},
    {"NotFoundExact", 0, "404 Not Found", ListOutcome::NotFound},
    {"NotFoundUpperCaseWithMore", 0, "404 NOT FOUND\r\nConnection: close\r\n", ListOutcome::NotFound},
    {"NotFoundLowerCaseAnyTail", 0, "404 not foundXYZ", ListOutcome::NotFound},
    {"NotFoundCutShort", 0, "404 Not Foun", ListOutcome::Listed},
    {"NotFoundNotAtStart", 0, " 404 Not Found", ListOutcome::Listed},
    {"TransmitFailureIsJustAReply", 0, "Error:Transmit Failure", ListOutcome::Listed},
    {"Timeout", 0, "Error:Timeout", ListOutcome::TimedOut},
    {"TimeoutAnyCase", 0, "ERROR:timeout", ListOutcome::TimedOut},
    {"TimeoutWithTailIsJustAReply", 0, "Error:Timeout\r\n", ListOutcome::Listed},
    {"EmptyReply", 0, "", ListOutcome::Listed},
};
// clang-format on

class ListKindTest : public testing::TestWithParam<KindCase> {};

// Each row of kKindCases runs as its own test, so a failure names the one reply that was misread.
TEST_P(ListKindTest, Classifies) {
    const KindCase& c = GetParam();
    EXPECT_EQ(relay::ClassifyListReply(c.result, c.reply), c.expected);
}

// The naming lambda gives tests such as Replies/ListKindTest.Classifies/Timeout instead of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Replies, ListKindTest, testing::ValuesIn(kKindCases),
                         [](const testing::TestParamInfo<KindCase>& i) { return caseName(i.param.name); });

// ---------------------------------------------------------------- scripts

// n lines "ETag: Ek,Sk" (k from first), joined by CR LF.
QString etagLines(int first, int n) {
    // For example, etagLines(0, 2) builds "ETag: E0,S0\r\nETag: E1,S1", with no line break after
    // the last line.
    QStringList lines;
    for (int k = first; k < first + n; ++k)
        lines << QStringLiteral("ETag: E%1,S%1").arg(k);
    return lines.join(QStringLiteral("\r\n"));
}

QString fillerLines(int n) {
    QStringList lines;
    for (int k = 0; k < n; ++k)
        lines << QStringLiteral("X-Filler: %1").arg(k);
    return lines.join(QStringLiteral("\r\n"));
}

// Builds the entries etagLines lists for the same first and n, so numbered(0, 2) is {E0,S0},
// {E1,S1}.
std::vector<ScriptEntry> numbered(int first, int n) {
    std::vector<ScriptEntry> out;
    for (int k = first; k < first + n; ++k)
        out.push_back({QStringLiteral("E%1").arg(k), QStringLiteral("S%1").arg(k)});
    return out;
}

struct ParseCase {
    const char* name;
    // Passed whole to ParseScriptList. Only lines starting "ETag: " in exactly that case count,
    // and a line exactly "Connection: close" ends the scan.
    QString reply;
    // Entries in reply order. EXPECT_EQ uses ScriptEntry's ==, and on failure gtest prints them
    // with the relay::PrintTo above.
    std::vector<ScriptEntry> expected;
};

// clang-format off
const ParseCase kParseCases[] = {
    {"BlanksAroundCommaTrimmed", "ETag: 12AB , RMX-KTSAMPLE\r\nConnection: close", {{"12AB", "RMX-KTSAMPLE"}}},
    {"LinesAfterConnectionCloseIgnored", "ETag: A,X\r\nConnection: close\r\nETag: B,Y", {{"A", "X"}}},
    {"ConnectionCloseFirstMeansNothing", "Connection: close\r\nETag: A,X", {}},
    {"ConnectionCloseOtherCaseDoesNotEnd", "connection: close\r\nETag: A,X", {{"A", "X"}}},
    {"ConnectionCloseWithBlankDoesNotEnd", "Connection: close \r\nETag: A,X", {{"A", "X"}}},
    {"LowerCaseETagSkipped", "etag: 12AB,X\r\nETag: C,D", {{"C", "D"}}},
    {"UpperCaseETagSkipped", "ETAG: 12AB,X", {}},
    {"ETagNotAtLineStartSkipped", " ETag: 12AB,X", {}},
    {"NoCommaGivesEmptyScriptCode", "ETag: 12AB", {{"12AB", ""}}},
    {"NoBlankAfterColon", "ETag:A,B", {{"A", "B"}}},
    {"EmptyETag", "ETag: ,B", {{"", "B"}}},
    {"ThirdFieldDropped", "ETag: A,B,C", {{"A", "B"}}},
    {"TabsStayBlanksGo", "ETag: \tA\t ,  \tB\t ", {{"\tA\t", "\tB\t"}}},
    {"OtherLinesSkipped", "ZEVA/1.2 200 OK\r\nServer: x\r\nETag: A,B\r\n\r\nETag: C,D", {{"A", "B"}, {"C", "D"}}},
    // Bare LF line ends: one CR LF line holds them all; each LF (and CR)
    // inside a field becomes a blank, so no field can end a header line.
    {"BareLfLinesGiveNoLineBreakInAField", "ETag: A,B\nETag: C,D", {{"A", "B ETag: C"}}},
    {"BareLfAfterETagBecomesBlank", "ETag: A\nB,C\nETag: D,E\n", {{"A B", "C ETag: D"}}},
    {"BareLfAtFieldEndTrimmedAway", "ETag: A,B\n", {{"A", "B"}}},
    {"LoneCrInFieldsBecomesBlank", "ETag: A\rX,B\rY", {{"A X", "B Y"}}},
    {"JapaneseKept", QStringLiteral("ETag: 付箋1 , スクリプト"), {{QStringLiteral("付箋1"), QStringLiteral("スクリプト")}}},
    {"EmptyReply", "", {}},
    {"ScriptOnLine103Counts", fillerLines(102) + "\r\nETag: E0,S0", numbered(0, 1)},
    {"ScriptOnLine104Ignored", fillerLines(103) + "\r\nETag: E0,S0", {}},
    {"ExactlyFullTable", etagLines(0, 101), numbered(0, 101)},
    {"MoreThanTableKeepsFirst", etagLines(0, 103), numbered(0, 101)},
};
// clang-format on

class ScriptListTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ScriptListTest, Parses) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(relay::ParseScriptList(c.reply), c.expected);
}

// Same naming as the kind suite, so a row's name shows which parsing rule broke.
INSTANTIATE_TEST_SUITE_P(Replies, ScriptListTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& i) { return caseName(i.param.name); });

// ---------------------------------------------------------------- requests

struct RequestCase {
    const char* name;
    // In the rows, only 2 gives "POST ZEVA/1.3" with a "Protocol: KTW/2.0" line and the "KTW2:"
    // prefix. 0, 1, 3 and -2 all give "POST ZEVA/1.1" with "KTW:" and no Protocol line.
    qint16 protocol;
    // Every CR and LF here, in scriptCode and in payload, is expected to become one blank each, so
    // CR LF becomes two blanks. That keeps a forged header inside the Message line. Tabs and
    // semicolons pass unchanged.
    QString etag;
    QString scriptCode;
    QString payload;
    // The whole request text. The Message line's CR LF is followed by two more, so every request
    // ends in three CR LF.
    QString expected;
};

// clang-format off
const RequestCase kRequestCases[] = {
    {"Ktw2", 2, "12AB", "RMX-KTSAMPLE", "MSG\t1\ts\t#c\tn\thi",
     "POST ZEVA/1.3\r\nTargetETag: 12AB\r\nTargetScript: RMX-KTSAMPLE\r\nProtocol: KTW/2.0\r\n"
     "Message: KTW2:MSG\t1\ts\t#c\tn\thi\r\n\r\n\r\n"},
    {"KtwForOne", 1, "12AB", "PE-LUNO-001", "MES;1;s;#c;n;hi",
     "POST ZEVA/1.1\r\nTargetETag: 12AB\r\nTargetScript: PE-LUNO-001\r\nMessage: KTW:MES;1;s;#c;n;hi\r\n\r\n\r\n"},
    {"KtwForZero", 0, "E", "S", "x", "POST ZEVA/1.1\r\nTargetETag: E\r\nTargetScript: S\r\nMessage: KTW:x\r\n\r\n\r\n"},
    {"KtwForThree", 3, "E", "S", "x", "POST ZEVA/1.1\r\nTargetETag: E\r\nTargetScript: S\r\nMessage: KTW:x\r\n\r\n\r\n"},
    {"KtwForNegative", -2, "E", "S", "x", "POST ZEVA/1.1\r\nTargetETag: E\r\nTargetScript: S\r\nMessage: KTW:x\r\n\r\n\r\n"},
    {"EmptyPayload", 2, "E", "S", "",
     "POST ZEVA/1.3\r\nTargetETag: E\r\nTargetScript: S\r\nProtocol: KTW/2.0\r\nMessage: KTW2:\r\n\r\n\r\n"},
    {"EmptyTargets", 2, "", "", "x",
     "POST ZEVA/1.3\r\nTargetETag: \r\nTargetScript: \r\nProtocol: KTW/2.0\r\nMessage: KTW2:x\r\n\r\n\r\n"},
    {"CrLfInPayloadBecomesTwoBlanks", 2, "E", "S", "a\r\nb",
     "POST ZEVA/1.3\r\nTargetETag: E\r\nTargetScript: S\r\nProtocol: KTW/2.0\r\nMessage: KTW2:a  b\r\n\r\n\r\n"},
    {"LoneCrAndLfBecomeBlanks", 1, "E", "S", "\ra\nb\r",
     "POST ZEVA/1.1\r\nTargetETag: E\r\nTargetScript: S\r\nMessage: KTW: a b \r\n\r\n\r\n"},
    {"ForgedHeaderStaysInMessage", 2, "E", "S", "x\r\nTargetETag: evil\r\n\r\nLIST ZEVA/1.2",
     "POST ZEVA/1.3\r\nTargetETag: E\r\nTargetScript: S\r\nProtocol: KTW/2.0\r\n"
     "Message: KTW2:x  TargetETag: evil    LIST ZEVA/1.2\r\n\r\n\r\n"},
    {"LineBreaksInTargetsBecomeBlanks", 2, "E\r\nX: 1", "B\nETag: C", "p",
     "POST ZEVA/1.3\r\nTargetETag: E  X: 1\r\nTargetScript: B ETag: C\r\nProtocol: KTW/2.0\r\nMessage: KTW2:p\r\n\r\n\r\n"},
    {"LineBreaksInTargetsBecomeBlanksKtw", 1, "E\r", "\nS", "p",
     "POST ZEVA/1.1\r\nTargetETag: E \r\nTargetScript:  S\r\nMessage: KTW:p\r\n\r\n\r\n"},
    {"TabsAndSemicolonsUntouched", 1, "E", "S", "a\tb;c", "POST ZEVA/1.1\r\nTargetETag: E\r\nTargetScript: S\r\nMessage: KTW:a\tb;c\r\n\r\n\r\n"},
};
// clang-format on

class PostRequestTest : public testing::TestWithParam<RequestCase> {};

// Comparing the full string means a reordered header or one missing CR LF fails the row.
TEST_P(PostRequestTest, Builds) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(relay::BuildPostRequest(c.protocol, c.etag, c.scriptCode, c.payload), c.expected);
}

// Names read as Forms/PostRequestTest.Builds/<row name>.
INSTANTIATE_TEST_SUITE_P(Forms, PostRequestTest, testing::ValuesIn(kRequestCases),
                         [](const testing::TestParamInfo<RequestCase>& i) { return caseName(i.param.name); });

} // namespace
