// Text on the wire: the charset codec and the split of a long text into
// lines that fit.

#include "IrcText.h"

#include <QStringDecoder>
#include <gtest/gtest.h>

using namespace irc;

namespace {

TEST(CodecTest, Iso2022JpLinesEndInAscii) {
    const Codec jis(QStringLiteral("ISO-2022-JP"));
    ASSERT_TRUE(jis.isValid());
    const QString text = QStringLiteral("PRIVMSG #c :日本語です");
    const QByteArray bytes = jis.encode(text);
    EXPECT_TRUE(bytes.endsWith("\x1b(B")) << bytes.toHex().toStdString();
    EXPECT_TRUE(bytes.startsWith("PRIVMSG #c :\x1b$B"));
    EXPECT_EQ(jis.decode(bytes), text);
    // A line already ending in ASCII gets nothing added.
    const QByteArray mixed = jis.encode(QStringLiteral("日本 ok"));
    EXPECT_EQ(mixed.count("\x1b(B"), 1);
    EXPECT_TRUE(mixed.endsWith(" ok"));
}

TEST(CodecTest, Utf8FallsBackToLatin1AndUnknownSetsAreInvalid) {
    const Codec utf8;
    EXPECT_EQ(utf8.decode("caf\xc3\xa9"), QStringLiteral("café"));
    EXPECT_EQ(utf8.decode("caf\xe9"), QStringLiteral("café")); // a Latin-1 line
    EXPECT_FALSE(Codec(QStringLiteral("NO-SUCH-SET")).isValid());
}

TEST(SplitTest, Utf8PiecesFitAndNeverCutACharacter) {
    // 2000 bytes of one-, two-, three- and four-byte characters.
    QString text;
    const QString unit = QStringLiteral("aé日😀");
    while (text.toUtf8().size() < 2000)
        text += unit;
    const Codec utf8;
    for (int max : {1, 5, 100, 437}) {
        const QStringList pieces = splitToFit(text, max, utf8);
        EXPECT_EQ(pieces.join(QString()), text) << max;
        for (const QString& p : pieces) {
            EXPECT_LE(p.toUtf8().size(), qMax(max, 4)) << max;
            EXPECT_FALSE(p.at(p.size() - 1).isHighSurrogate()) << max;
            EXPECT_FALSE(p.at(0).isLowSurrogate()) << max;
        }
        // Greedy: each piece but the last is full up to one character.
        for (qsizetype i = 0; i + 1 < pieces.size() && max >= 4; ++i)
            EXPECT_GT(pieces[i].toUtf8().size() + 4, max) << max;
    }
    EXPECT_TRUE(splitToFit(QString(), 10, utf8).isEmpty());
}

TEST(SplitTest, NoPieceButTheLastEndsInASpace) {
    // A server drops the spaces that end a line: they must open the next piece.
    const Codec utf8;
    const QString text = QStringLiteral("abcd  efgh ijkl ");
    const QStringList pieces = splitToFit(text, 5, utf8);
    EXPECT_EQ(pieces.join(QString()), text);
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i)
        EXPECT_FALSE(pieces[i].endsWith(' ')) << pieces.join('|').toStdString();
    EXPECT_EQ(pieces.join('|'), QStringLiteral("abcd|  efg|h ijk|l "));
    // Nothing but spaces cannot be helped and still splits.
    EXPECT_EQ(splitToFit(QString(7, ' '), 3, utf8).join(QString()), QString(7, ' '));
}

TEST(SplitTest, Iso2022JpPiecesAreWholeLinesOnTheirOwn) {
    const Codec jis(QStringLiteral("ISO-2022-JP"));
    QString text;
    for (int i = 0; i < 300; ++i)
        text += (i % 7 == 0) ? QStringLiteral("abc ") : QStringLiteral("漢字");
    const QStringList pieces = splitToFit(text, 120, jis);
    ASSERT_GT(pieces.size(), 5);
    EXPECT_EQ(pieces.join(QString()), text);
    for (const QString& p : pieces) {
        const QByteArray bytes = jis.encode(p);
        EXPECT_LE(bytes.size(), 120);
        EXPECT_EQ(jis.decode(bytes), p); // each decodes alone: it starts and ends in ASCII
    }
}

} // namespace
