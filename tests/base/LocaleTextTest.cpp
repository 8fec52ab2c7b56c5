/*
 * Covers the charset helpers. CutToBytes shortens a text so that its encoding in a given charset
 * fits a byte limit without splitting a character, EncodeCharset and DecodeCharset convert between
 * QString and bytes, and LocaleCharset, ToLocale and FromLocale follow the process locale. For
 * example, full-width Ｍ takes 3 bytes in UTF-8 and 2 in EUC-JP, so "ＭＳ " fits 7 UTF-8 bytes, while
 * a 5-byte limit keeps only "Ｍ".
 */
#include "LocaleText.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

struct CutCase {
    const char* name;
    QString text;
    qsizetype maxBytes;
    const char* charset;
    QString expected;
};

// clang-format off
const CutCase kCutCases[] = {
    {"FitsWhole", "abc", 15, "UTF-8", "abc"},
    {"AsciiCut", "0123456789abcdefgh", 15, "UTF-8", "0123456789abcde"},
    {"ExactFit", "abc", 3, "UTF-8", "abc"},
    {"ZeroBytes", "abc", 0, "UTF-8", ""},
    {"NegativeBytes", "abc", -1, "UTF-8", ""},
    {"ThreeByteCharacterNotSplit", QStringLiteral("ＭＳ ゴシック"), 5, "UTF-8", QStringLiteral("Ｍ")},
    {"ThreeByteCharacterFits", QStringLiteral("ＭＳ ゴシック"), 7, "UTF-8", QStringLiteral("ＭＳ ")},
    {"SurrogatePairNotSplit", QStringLiteral("a\U0001F600b"), 4, "UTF-8", "a"},
    {"SurrogatePairFits", QStringLiteral("a\U0001F600b"), 5, "UTF-8", QStringLiteral("a\U0001F600")},
    {"TwoByteCharacterInEucJp", QStringLiteral("ＭＳ ゴシック"), 3, "EUC-JP", QStringLiteral("Ｍ")},
    {"EucJpFits", QStringLiteral("ＭＳ ゴシック"), 9, "EUC-JP", QStringLiteral("ＭＳ ゴシ")},
};
// clang-format on

class CutToBytesTest : public testing::TestWithParam<CutCase> {};

TEST_P(CutToBytesTest, CutsBetweenCharacters) {
    const CutCase& c = GetParam();
    const QString cut = base::CutToBytes(c.text, c.maxBytes, c.charset);
    EXPECT_EQ(cut, c.expected);
    // Whatever the expected text, the cut must encode within the limit, with a negative limit
    // counting as 0.
    EXPECT_LE(base::EncodeCharset(cut, c.charset).size(), qMax<qsizetype>(c.maxBytes, 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, CutToBytesTest, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

TEST(LocaleTextTest, PlainCLocaleCountsAsUtf8) {
    // setlocale changes the whole process and is not undone here. Plain C must be treated as
    // UTF-8, not ASCII.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(base::LocaleCharset(), QByteArray("UTF-8"));
    const QString name = QStringLiteral("ＭＳ ゴシック");
    EXPECT_EQ(base::ToLocale(name), name.toUtf8());
    EXPECT_EQ(base::FromLocale(name.toUtf8()), name);
}

TEST(LocaleTextTest, OtherCharsetRoundTrips) {
    const QString name = QStringLiteral("ＭＳ ゴシック");
    const QByteArray euc = base::EncodeCharset(name, "EUC-JP");
    // 13 bytes: six characters of two bytes each plus the one-byte space.
    EXPECT_EQ(euc.size(), 13);
    EXPECT_EQ(base::DecodeCharset(euc, "EUC-JP"), name);
}

TEST(LocaleTextTest, BrokenBytesDecodeToReplacement) {
    const QString text = base::DecodeCharset(QByteArray("a\xff"
                                                        "b"),
                                             "UTF-8");
    // The one invalid byte becomes a single U+FFFD, and decoding carries on with "b".
    EXPECT_EQ(text, QStringLiteral("a\uFFFDb"));
}

} // namespace
