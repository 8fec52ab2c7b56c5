// Lines as real servers send them, parsed; the line builder and the check
// that keeps a second command out of a line.

#include "IrcLine.h"
#include "IrcMessage.h"

#include <QStringDecoder>
#include <gtest/gtest.h>

using namespace irc;

namespace {

// Checks that IrcMessage::parse splits server lines into tags, prefix parts, command and
// parameters, that isLineSafe refuses CR, LF and NUL in both strings and bytes, and that buildLine
// assembles a PRIVMSG line or refuses bad parts. Each ParseCase row holds a raw line and the
// fields expected from it, and ParseTest runs every row through parse and compares field by field.
// The builder cases are driven from one table, where an empty expected line means buildLine must
// refuse.
struct ParseCase {
    const char* name;
    QString line;
    QString prefixNick, user, host, command;
    QStringList params;
    // Tag values are expected after unescaping. For example, msgid=a\sb\:c becomes "a b;c", and a
    // tag with no '=' maps to an empty value.
    QMap<QString, QString> tags;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, SplitsTagsPrefixCommandAndParams) {
    const ParseCase& c = GetParam();
    const IrcMessage m = IrcMessage::parse(c.line);
    // Compared as std::string so that a failure prints readable text.
    EXPECT_EQ(m.prefix.nick.toStdString(), c.prefixNick.toStdString());
    EXPECT_EQ(m.prefix.user.toStdString(), c.user.toStdString());
    EXPECT_EQ(m.prefix.host.toStdString(), c.host.toStdString());
    EXPECT_EQ(m.command.toStdString(), c.command.toStdString());
    // Joining with "|" shows every parameter in one failure message.
    EXPECT_EQ(m.params.join("|").toStdString(), c.params.join("|").toStdString());
    // Joining alone would let {"a|b"} match {"a","b"}, so the count is checked too.
    EXPECT_EQ(m.params.size(), c.params.size());
    EXPECT_EQ(m.tags, c.tags);
}

// The rows also show that parse collapses runs of spaces, upper-cases the command and accepts a
// prefix with only '@host'. The name lambda turns each row's name into its test name, so names
// must be unique and use only letters, digits and underscores.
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
    // CR and LF are refused whether they sit inside the text or at its end.
    for (const char16_t* bad : {u"a\rb", u"a\nb", u"end\r\n"})
        EXPECT_FALSE(isLineSafe(QStringView(bad))) << QString::fromUtf16(bad).toStdString();
    EXPECT_FALSE(isLineSafe(QString(QChar(0)) + "x"));
    // The length 3 is passed explicitly so the embedded NUL is kept. A plain literal would stop
    // the array at the NUL.
    EXPECT_FALSE(isLineSafe(QByteArray("a\0b", 3)));
    // Bytes other than CR, LF and NUL pass, including the control byte 0x1b.
    EXPECT_TRUE(isLineSafe(QByteArray("\x1b$B$\"\x1b(B")));
}

TEST(LineBuilderTest, MiddleParametersAndTheTrailingOne) {
    const struct {
        const char* name;
        QStringList middles;
        std::optional<QString> trailing;
        // std::nullopt here means buildLine must return no line.
        std::optional<QString> line;
    } cases[] = {
        {"plain", {"#c"}, QString("hello there"), QString("PRIVMSG #c :hello there")},
        {"empty_trailing", {"#c"}, QString(""), QString("PRIVMSG #c :")},
        {"no_trailing", {"#c", "key"}, std::nullopt, QString("PRIVMSG #c key")},
        {"empty_middle", {""}, QString("x"), std::nullopt},
        {"space_in_middle", {"#a b"}, QString("x"), std::nullopt},
        {"colon_first", {":x"}, QString("x"), std::nullopt},
        {"crlf_trailing", {"#c"}, QString("x\r\nQUIT"), std::nullopt},
        {"nul_middle", {QString("#c") + QChar(0)}, QString("x"), std::nullopt},
    };
    for (const auto& c : cases) {
        // The two-argument form is used when there is no trailing parameter. That lets
        // "no_trailing" check that no ':' is appended, while "empty_trailing" still yields
        // "PRIVMSG #c :".
        const std::optional<QString> line =
            c.trailing ? buildLine(u"PRIVMSG", c.middles, QStringView(*c.trailing)) : buildLine(u"PRIVMSG", c.middles);
        // Comparing optionals means a refusal matches only an expected std::nullopt, and any built
        // line must match exactly.
        EXPECT_EQ(line, c.line) << c.name;
    }
}

} // namespace
