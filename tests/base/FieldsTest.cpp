/*
 * Checks two field accessors against one table. GetField returns the n-th field of the text split
 * on the delimiter, and GetFieldsFrom returns the text from the start of that field to the end,
 * with its delimiters kept. Adjacent, leading and trailing delimiters each make an empty field, a
 * negative n acts as 0, an empty delimiter never splits, and n past the last field gives an empty
 * string. The long rows carry texts and field numbers past what 16-bit counts can hold.
 */
#include "Fields.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

struct FieldCase {
    const char* name;
    QString text;
    QString delimiter;
    int n;
    QString field;      // GetField
    QString fieldsFrom; // GetFieldsFrom
};

QString longRun(int count, QChar c) { return QString(count, c); }

// "w0 w1 ... w(count-1)"
QString manyWords(int count) {
    QStringList words;
    for (int i = 0; i < count; ++i)
        words << QStringLiteral("w%1").arg(i);
    return words.join(QLatin1Char(' '));
}

// The delimiter is matched only as a whole, so with kCrLf a lone \r stays inside its field, as in
// LoneCrIsNotCrLf.
const QString kSpace = QStringLiteral(" ");
const QString kCrLf = QStringLiteral("\r\n");

// clang-format off
const FieldCase kCases[] = {
    {"FirstWord", "a b c", kSpace, 0, "a", "a b c"},
    {"SecondWord", "a b c", kSpace, 1, "b", "b c"},
    {"LastWord", "a b c", kSpace, 2, "c", "c"},
    {"PastTheLastWord", "a b c", kSpace, 3, "", ""},
    {"RestFromThirdWord", "a b c d", kSpace, 2, "c", "c d"},
    {"TwoDelimitersMakeAnEmptyField", "a  b", kSpace, 1, "", " b"},
    {"AfterTwoDelimiters", "a  b", kSpace, 2, "b", "b"},
    {"LeadingDelimiter", " a", kSpace, 0, "", " a"},
    {"AfterLeadingDelimiter", " a", kSpace, 1, "a", "a"},
    {"TrailingDelimiterLeavesEmptyLastField", "a b ", kSpace, 2, "", ""},
    {"NoDelimiterWholeText", "abc", kSpace, 0, "abc", "abc"},
    {"NoDelimiterNoSecondField", "abc", kSpace, 1, "", ""},
    {"EmptyText", "", kSpace, 0, "", ""},
    {"EmptyTextSecondField", "", kSpace, 1, "", ""},
    {"NegativeCountsAsFirst", "a b", kSpace, -1, "a", "a b"},
    {"EmptyDelimiterNeverMatches", "a b", "", 0, "a b", "a b"},
    {"EmptyDelimiterNoSecondField", "a b", "", 1, "", ""},
    {"CommaFields", "nick,user@host,#ch", ",", 2, "#ch", "#ch"},
    {"TwoCharacterDelimiter", "l1\r\nl2\r\nl3", kCrLf, 1, "l2", "l2\r\nl3"},
    {"LoneCrIsNotCrLf", "a\rb\r\nc", kCrLf, 0, "a\rb", "a\rb\r\nc"},
    {"JapaneseText", QStringLiteral("こんにちは 世界"), kSpace, 1, QStringLiteral("世界"), QStringLiteral("世界")},
    // Texts beyond 32767 characters.
    {"LongFirstField", longRun(40000, 'x') + " y", kSpace, 0, longRun(40000, 'x'), longRun(40000, 'x') + " y"},
    {"FieldBehindLongField", longRun(40000, 'x') + " y z", kSpace, 1, "y", "y z"},
    {"LongFieldBehindDelimiter", "a " + longRun(70000, 'q'), kSpace, 1, longRun(70000, 'q'), longRun(70000, 'q')},
    {"FieldNumberBeyond16Bits", manyWords(40000), kSpace, 39999, "w39999", "w39999"},
};
// clang-format on

class FieldsTest : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldsTest, GetField) {
    const FieldCase& c = GetParam();
    // n goes in unchanged, so the -1 and 39999 rows reach the accessor as written.
    EXPECT_EQ(base::GetField(c.text, c.delimiter, c.n), c.field);
}

TEST_P(FieldsTest, GetFieldsFrom) {
    const FieldCase& c = GetParam();
    // A trailing delimiter makes the last field empty, so "a b " with n 2 gives "" here as well as
    // from GetField.
    EXPECT_EQ(base::GetFieldsFrom(c.text, c.delimiter, c.n), c.fieldsFrom);
}

// Each instance is named after its row, e.g. Cases/FieldsTest.GetField/CommaFields.
INSTANTIATE_TEST_SUITE_P(Cases, FieldsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FieldCase>& i) { return std::string(i.param.name); });

} // namespace
