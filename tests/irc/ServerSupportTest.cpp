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
