/*
 * Feeds each text in one table to four conversions at once, so every row fixes how LeadingNumber,
 * ToSingle, ToBoolean and ToInt32 treat the same input. LeadingNumber gives the number read from
 * the front of the text, and 0 where no number starts it. The other three return an empty optional
 * unless the whole text, spaces and tabs at the ends aside, is acceptable. A second table checks
 * TrimSpaces on its own. Each parameterized instance is named after its row, so row names must
 * stay unique.
 */
#include "TextConvert.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

// One text through every conversion.
struct ConvertCase {
    // Becomes the gtest instance name, so it must be unique in kCases and hold only letters,
    // digits and underscores.
    const char* name;
    QString text;
    // The value up to the first character that cannot continue a number: "12abc" gives 12, "9,5"
    // gives 9, and "abc" or "-" gives 0.
    double leading;
    // Empty when ToSingle refuses the text, either for text around the number or for a value past
    // float range such as 1e39.
    std::optional<float> single;
    // The words true and false count in any case; for numbers, the rows give true exactly when the
    // value is not zero, so "1e-400", read as 0, is false.
    std::optional<bool> boolean;
    // Halves round to even, so "2.5" gives 2 and "3.5" gives 4, while "9.75" gives 10; anything
    // past the qint32 range, such as 2147483648, is empty.
    std::optional<qint32> int32;
};

// std::nullopt under a short name, so the table's columns stay narrow; it converts to each of the
// three optional types.
constexpr auto no = std::nullopt;

// clang-format off
const ConvertCase kCases[] = {
    {"Zero", "0", 0, 0.0f, false, 0},
    {"One", "1", 1, 1.0f, true, 1},
    {"Negative", "-100", -100, -100.0f, true, -100},
    {"PlusSign", "+5", 5, 5.0f, true, 5},
    {"Fraction", "9.75", 9.75, 9.75f, true, 10},
    {"LeadingDot", ".5", 0.5, 0.5f, true, 0},
    {"TrailingDot", "5.", 5, 5.0f, true, 5},
    {"HalfRoundsToEven", "2.5", 2.5, 2.5f, true, 2},
    {"OddHalfRoundsUp", "3.5", 3.5, 3.5f, true, 4},
    {"Exponent", "1.5e3", 1500, 1500.0f, true, 1500},
    {"NegativeExponent", "25E-1", 2.5, 2.5f, true, 2},
    {"ExponentWithoutDigitsIsTrailingText", "12e", 12, no, no, no},
    {"SpacesAround", " 12 ", 12, 12.0f, true, 12},
    {"TabsAround", "\t12\t", 12, 12.0f, true, 12},
    {"TrailingLetters", "12abc", 12, no, no, no},
    {"TwoNumbers", "12 13", 12, no, no, no},
    {"ValidatedWidthWithLetters", "6000abc", 6000, no, no, no},
    {"NegativeWithLetters", "-50px", -50, no, no, no},
    {"Empty", "", 0, no, no, no},
    {"SpacesOnly", "   ", 0, no, no, no},
    {"Letters", "abc", 0, no, no, no},
    {"SignOnly", "-", 0, no, no, no},
    {"DotOnly", ".", 0, no, no, no},
    {"CommaIsNotADecimalPoint", "9,5", 9, no, no, no},
    {"TrueWord", "True", 0, no, true, no},
    {"FalseWord", "False", 0, no, false, no},
    {"TrueAnyCase", "tRUE", 0, no, true, no},
    {"FalseUpperCase", "FALSE", 0, no, false, no},
    {"TrueWithBlanks", " True ", 0, no, true, no},
    {"OtherWord", "yes", 0, no, no, no},
    {"Int32Largest", "2147483647", 2147483647.0, 2147483647.0f, true, 2147483647},
    {"Int32Smallest", "-2147483648", -2147483648.0, -2147483648.0f, true, std::numeric_limits<qint32>::min()},
    {"BeyondInt32", "2147483648", 2147483648.0, 2147483648.0f, true, no},
    {"BeyondSingle", "1e39", 1e39, no, true, no},
    {"FarBeyondDouble", "1e400", std::numeric_limits<double>::infinity(), no, true, no},
    {"TinyIsZero", "1e-400", 0, 0.0f, false, 0},
    {"FullWidthDigitsAreNotANumber", QStringLiteral("１２"), 0, no, no, no},
};
// clang-format on

class ConvertTest : public testing::TestWithParam<ConvertCase> {};

// EXPECT_EQ on doubles is exact, so 1e400 must come out as infinity and 1e-400 as exactly 0.
TEST_P(ConvertTest, LeadingNumber) { EXPECT_EQ(app::LeadingNumber(GetParam().text), GetParam().leading); }

TEST_P(ConvertTest, ToSingle) { EXPECT_EQ(app::ToSingle(GetParam().text), GetParam().single); }

TEST_P(ConvertTest, ToBoolean) { EXPECT_EQ(app::ToBoolean(GetParam().text), GetParam().boolean); }

TEST_P(ConvertTest, ToInt32) { EXPECT_EQ(app::ToInt32(GetParam().text), GetParam().int32); }

// The lambda turns the row's name into the test name, e.g.
// Cases/ConvertTest.ToInt32/HalfRoundsToEven.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ConvertCase>& i) { return std::string(i.param.name); });

struct TrimCase {
    const char* name;
    QString text;
    QString expected;
};

// Only the plain space counts as a blank: tabs and the ideographic space U+3000 are kept. The
// expected "" also matches a null result, since QString compares null and empty as equal.
TEST(TrimSpacesTest, OnlyBlanksAtBothEnds) {
    // clang-format off
    const TrimCase cases[] = {
        {"Null", QString(), ""},
        {"Empty", "", ""},
        {"Space", " ", ""},
        {"Spaces", "   ", ""},
        {"Around", "  a b  ", "a b"},
        {"TabsStay", "\ta\t", "\ta\t"},
        {"FullWidthSpaceStays", QStringLiteral("\u3000a"), QStringLiteral("\u3000a")},
    };
    // clang-format on
    for (const TrimCase& c : cases)
        EXPECT_EQ(app::TrimSpaces(c.text), c.expected) << c.name;
}

} // namespace
