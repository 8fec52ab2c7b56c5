// What a server announces in 005, and how names compare under it.

#include "ServerSupport.h"

#include <QStringDecoder>
#include <gtest/gtest.h>

using namespace irc;

namespace {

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

// Which names may be rejoined and written into a JOIN line: the server's
// channel types (#& until it says), never "0" (JOIN 0 leaves every
// channel), nothing that splits or ends the list or the line, and within
// CHANNELLEN when the server gives one.
TEST(ServerSupportTest, JoinableChannelNames) {
    // clang-format off
    const struct {
        const char* name;
        QString channel;
        QString types;
        int maxBytes;
        bool ok;
    } cases[] = {
        {"plain", "#a", "#&", 0, true},
        {"ampersand", "&local", "#&", 0, true},
        {"utf8", "#日本語", "#&", 0, true},
        {"0", "0", "#&", 0, false},
        {"0_when_chantypes_holds_0", "0", "0#", 0, false},
        {"#a,0", "#a,0", "#&", 0, false},
        {"comma_at_the_end", "#a,", "#&", 0, false},
        {"bell", "#c\abell", "#&", 0, false},
        {"space", "#a b", "#&", 0, false},
        {"tab", "#a\tb", "#&", 0, false},
        {"nul", QString::fromUtf8("#a\0b", 4), "#&", 0, false},
        {"cr", "#a\rb", "#&", 0, false},
        {"lf", "#a\nb", "#&", 0, false},
        {"del", "#a\x7f", "#&", 0, false},
        {"c1_control", QString("#a") + QChar(0x85), "#&", 0, false},
        {"empty", "", "#&", 0, false},
        {"type_alone", "#", "#&", 0, true},
        {"chantypes &", "#a", "&", 0, false},
        {"chantypes & takes &", "&a", "&", 0, true},
        {"plus_by_default", "+a", "#&", 0, false},
        {"plus_when_announced", "+a", "#&+!", 0, true},
        {"no_chantypes_no_channels", "#a", "", 0, false},
        {"at_channellen", "#" + QString(49, 'a'), "#&", 50, true},
        {"too long", "#" + QString(50, 'a'), "#&", 50, false},
        {"too long in utf8 bytes", "#" + QString(17, QChar(0x65E5)), "#&", 50, false}, // 52 bytes
        {"utf8_at_channellen", "#" + QString(16, QChar(0x65E5)) + "a", "#&", 50, true}, // 50 bytes
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(isJoinableChannel(c.channel, c.types, c.maxBytes), c.ok) << c.name;

    // From 005: CHANTYPES and CHANNELLEN, carried into the next connection,
    // whose channels are rejoined before the server says them again.
    ServerSupport s;
    EXPECT_TRUE(s.isJoinable(QStringLiteral("#") + QString(300, 'a')));
    EXPECT_FALSE(s.isJoinable(u"+a"));
    s.apply({"CHANTYPES=#+", "CHANNELLEN=10"});
    EXPECT_TRUE(s.isJoinable(u"+a"));
    EXPECT_FALSE(s.isJoinable(u"&a"));
    EXPECT_TRUE(s.isJoinable(u"#123456789"));
    EXPECT_FALSE(s.isJoinable(u"#1234567890"));
    const ServerSupport next = s.carriedOver();
    EXPECT_TRUE(next.isJoinable(u"+a"));
    EXPECT_FALSE(next.isJoinable(u"#1234567890"));
    s.apply({"CHANNELLEN="}); // no value: no limit
    EXPECT_TRUE(s.isJoinable(u"#1234567890"));
}

// TARGMAX: the most targets of one line; no count, or none that is a
// positive number, is no limit. A new TARGMAX replaces the last.
TEST(ServerSupportTest, TargmaxCountsPerCommand) {
    ServerSupport s;
    EXPECT_EQ(s.targetsOf("JOIN"), 0);
    s.apply({"TARGMAX=JOIN:1,PRIVMSG:4,NAMES:,KICK:0,WHOIS:x,part:2"});
    EXPECT_EQ(s.targetsOf("JOIN"), 1);
    EXPECT_EQ(s.targetsOf("privmsg"), 4);
    EXPECT_EQ(s.targetsOf("PART"), 2);
    for (const char* none : {"NAMES", "KICK", "WHOIS", "NOTICE"})
        EXPECT_EQ(s.targetsOf(none), 0) << none;
    s.apply({"TARGMAX=PRIVMSG:3"});
    EXPECT_EQ(s.targetsOf("JOIN"), 0);
    // What the next connection to the server keeps of it.
    EXPECT_EQ(s.carriedOver().targetsOf("PRIVMSG"), 3);
}

} // namespace
