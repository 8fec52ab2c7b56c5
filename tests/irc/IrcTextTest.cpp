// The IRC layer's pure parts: lines as real servers send them, the text
// codec and split, ISUPPORT, flood control and typed command lines (the
// settings file has its own test, ServerConfigTest).

#include "CommandLine.h"
#include "EventKinds.h"
#include "FloodControl.h"
#include "IrcMessage.h"
#include "IrcText.h"
#include "ServerSupport.h"

#include <QStringDecoder>
#include <gtest/gtest.h>

using namespace irc;

namespace {

struct ParseCase {
    const char* name;
    QString line;
    QString prefixNick, user, host, command;
    QStringList params;
    QMap<QString, QString> tags;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SplitsTagsPrefixCommandAndParams) {
    const ParseCase& c = GetParam();
    const IrcMessage m = IrcMessage::parse(c.line);
    EXPECT_EQ(m.prefix.nick.toStdString(), c.prefixNick.toStdString());
    EXPECT_EQ(m.prefix.user.toStdString(), c.user.toStdString());
    EXPECT_EQ(m.prefix.host.toStdString(), c.host.toStdString());
    EXPECT_EQ(m.command.toStdString(), c.command.toStdString());
    EXPECT_EQ(m.params.join("|").toStdString(), c.params.join("|").toStdString());
    EXPECT_EQ(m.params.size(), c.params.size());
    EXPECT_EQ(m.tags, c.tags);
}

INSTANTIATE_TEST_SUITE_P(
    ServerLines, ParseTest,
    testing::Values(ParseCase{"ngircd_welcome",
                              ":irc.test 001 me :Welcome to the Internet Relay Network me!~me@localhost",
                              "irc.test",
                              "",
                              "",
                              "001",
                              {"me", "Welcome to the Internet Relay Network me!~me@localhost"},
                              {}},
                    ParseCase{"ping_without_prefix", "PING :irc.test", "", "", "", "PING", {"irc.test"}, {}},
                    ParseCase{"privmsg_with_colon_inside",
                              ":bob!~b@host.example PRIVMSG #c :time: 12:00",
                              "bob",
                              "~b",
                              "host.example",
                              "PRIVMSG",
                              {"#c", "time: 12:00"},
                              {}},
                    ParseCase{"empty_trailing", ":bob!b@h TOPIC #c :", "bob", "b", "h", "TOPIC", {"#c", ""}, {}},
                    ParseCase{"isupport_many_middles",
                              ":s 005 me CASEMAPPING=ascii PREFIX=(ov)@+ :are supported",
                              "s",
                              "",
                              "",
                              "005",
                              {"me", "CASEMAPPING=ascii", "PREFIX=(ov)@+", "are supported"},
                              {}},
                    ParseCase{"ircv3_tags_escaped",
                              "@time=2024-01-01T00:00:00.000Z;msgid=a\\sb\\:c;+draft/x :bob!b@h PRIVMSG #c :hi",
                              "bob",
                              "b",
                              "h",
                              "PRIVMSG",
                              {"#c", "hi"},
                              {{"time", "2024-01-01T00:00:00.000Z"}, {"msgid", "a b;c"}, {"+draft/x", ""}}},
                    ParseCase{"runs_of_spaces", ":bob!b@h  JOIN   #c", "bob", "b", "h", "JOIN", {"#c"}, {}},
                    ParseCase{"lower_case_command", ":bob!b@h nick :robert", "bob", "b", "h", "NICK", {"robert"}, {}},
                    ParseCase{"no_params", "QUIT", "", "", "", "QUIT", {}, {}},
                    ParseCase{"nick_at_host_prefix", ":bob@h NOTICE me :x", "bob", "", "h", "NOTICE", {"me", "x"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineSafetyTest, CrLfAndNulAreRefusedAnywhere) {
    EXPECT_TRUE(isLineSafe(QStringView(u"PRIVMSG #c :hello")));
    for (const char16_t* bad : {u"a\rb", u"a\nb", u"end\r\n"})
        EXPECT_FALSE(isLineSafe(QStringView(bad))) << QString::fromUtf16(bad).toStdString();
    EXPECT_FALSE(isLineSafe(QString(QChar(0)) + "x"));
    EXPECT_FALSE(isLineSafe(QByteArray("a\0b", 3)));
    EXPECT_TRUE(isLineSafe(QByteArray("\x1b$B$\"\x1b(B")));
}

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

TEST(ServerSupportTest, CaseMappingsFoldAsAnnounced) {
    // clang-format off
    struct Case {
        const char* token;
        QString a, b;
        bool same;
    } cases[] = {
        {"CASEMAPPING=rfc1459", "Nick[a]\\^", "nick{a}|~", true},
        {"CASEMAPPING=strict-rfc1459", "Nick[]\\", "nick{}|", true},
        {"CASEMAPPING=strict-rfc1459", "a^", "a~", false},
        {"CASEMAPPING=ascii", "Nick", "nICK", true},
        {"CASEMAPPING=ascii", "a[", "a{", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        ServerSupport s;
        s.apply({QString::fromLatin1(c.token)});
        EXPECT_EQ(s.same(c.a, c.b), c.same) << c.token << " " << c.a.toStdString();
    }
    EXPECT_TRUE(ServerSupport().same("[x]", "{X}")); // rfc1459 before any 005
}

TEST(ServerSupportTest, PrefixChanTypesAndModeParameters) {
    ServerSupport s;
    s.apply({"PREFIX=(qaohv)~&@%+", "CHANTYPES=#", "CHANMODES=beI,k,l,imnst"});
    EXPECT_EQ(s.symbolOf('o'), QChar('@'));
    EXPECT_EQ(s.symbolOf('q'), QChar('~'));
    EXPECT_TRUE(s.symbolOf('x').isNull());
    EXPECT_LT(s.rankOf('~'), s.rankOf('+'));
    EXPECT_TRUE(s.isChannel("#a"));
    EXPECT_FALSE(s.isChannel("&a"));
    EXPECT_TRUE(s.modeTakesParam('h', false));
    EXPECT_TRUE(s.modeTakesParam('l', true));
    EXPECT_FALSE(s.modeTakesParam('l', false));
    EXPECT_FALSE(s.modeTakesParam('n', true));
    s.apply({"PREFIX=broken"}); // malformed: kept as it was
    EXPECT_EQ(s.prefixSymbols(), QStringLiteral("~&@%+"));
}

TEST(FloodControlTest, BurstThenOneLinePerInterval) {
    FloodControl f(3, 2000);
    qint64 t = 1000;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(f.tryTake(t)) << i;
    EXPECT_FALSE(f.tryTake(t));
    EXPECT_EQ(f.waitMs(t), 2000);
    EXPECT_FALSE(f.tryTake(t + 1999));
    EXPECT_TRUE(f.tryTake(t + 2000));
    EXPECT_FALSE(f.tryTake(t + 2001));
    // A long quiet spell refills the burst, never more than the burst.
    t += 60000;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(f.tryTake(t)) << i;
    EXPECT_FALSE(f.tryTake(t));
}

struct CommandCase {
    const char* name;
    QString line;
    std::optional<Outbound> out;
};

class CommandTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, TranslatesTheTypedLine) {
    const CommandCase& c = GetParam();
    const std::optional<Outbound> out = commandLine(c.line, QStringLiteral("#here"), ServerSupport());
    ASSERT_EQ(out.has_value(), c.out.has_value());
    if (out) {
        EXPECT_EQ(int(out->kind), int(c.out->kind));
        EXPECT_EQ(out->target.toStdString(), c.out->target.toStdString());
        EXPECT_EQ(out->text.toStdString(), c.out->text.toStdString());
    }
}

using K = Outbound::Kind;
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandTest,
    testing::Values(CommandCase{"mode_auto_op", "/MODE #a +o bob", Outbound{K::Raw, {}, "MODE #a +o bob"}},
                    CommandCase{"mode_lower_case", "/mode #a -v bob", Outbound{K::Raw, {}, "MODE #a -v bob"}},
                    CommandCase{"mode_bare", "/MODE", std::nullopt},
                    CommandCase{"me_keeps_spacing", "/ME waves  twice", Outbound{K::Action, "#here", "waves  twice"}},
                    CommandCase{"join_with_key", "/JOIN #k secret", Outbound{K::Raw, {}, "JOIN #k secret"}},
                    CommandCase{"part_current", "/PART bye now", Outbound{K::Raw, {}, "PART #here :bye now"}},
                    CommandCase{"part_named", "/PART #x", Outbound{K::Raw, {}, "PART #x"}},
                    CommandCase{"nick", "/NICK newbie", Outbound{K::Raw, {}, "NICK newbie"}},
                    CommandCase{"nick_two_words", "/NICK a b", std::nullopt},
                    CommandCase{"topic_current", "/TOPIC new topic", Outbound{K::Raw, {}, "TOPIC #here :new topic"}},
                    CommandCase{"topic_query", "/TOPIC #x", Outbound{K::Raw, {}, "TOPIC #x"}},
                    CommandCase{"kick_reason", "/KICK bob out", Outbound{K::Raw, {}, "KICK #here bob :out"}},
                    CommandCase{"kick_named", "/KICK #x bob", Outbound{K::Raw, {}, "KICK #x bob"}},
                    CommandCase{"msg", "/MSG bob hi  there", Outbound{K::Privmsg, "bob", "hi  there"}},
                    CommandCase{"notice", "/NOTICE #x note", Outbound{K::Notice, "#x", "note"}},
                    CommandCase{"msg_without_text", "/MSG bob", std::nullopt},
                    CommandCase{"quote", "/QUOTE WHOIS bob", Outbound{K::Raw, {}, "WHOIS bob"}},
                    CommandCase{"unknown", "/FROB x", std::nullopt}, CommandCase{"empty", "/", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandTest, PartAndTopicInAPrivateTalkNeedAChannel) {
    EXPECT_FALSE(commandLine("/PART", "bob", ServerSupport()));
    EXPECT_FALSE(commandLine("/KICK carol", "bob", ServerSupport()));
}

TEST(EventKindsTest, CodesComeFromTheHostTable) {
    // Each constant names the kind the host shows for it.
    // clang-format off
    const std::pair<int, const char*> kinds[] = {
        {kind::Nick, "NICK_MESSAGE"},     {kind::Join, "JOIN_MESSAGE"},   {kind::Topic, "TOPIC_MESSAGE"},
        {kind::Names, "NAMES_MESSAGE"},   {kind::Part, "PART_MESSAGE"},   {kind::Quit, "QUIT_MESSAGE"},
        {kind::Mode, "MODE_MESSAGE"},     {kind::Kick, "KICK_MESSAGE"},   {kind::Invite, "INVITE_MESSAGE"},
        {kind::Action, "ACTION_MESSAGE"}, {kind::Ison, "ISON_MESSAGE"},   {kind::Whois, "WHOIS_MESSAGE"},
        {kind::Who, "WHO_MESSAGE"}};
    // clang-format on
    for (const auto& [code, name] : kinds) {
        EXPECT_GT(code, 0) << name;
        EXPECT_EQ(host::ircKindName(code), QLatin1String(name));
    }
}

} // namespace
