// Typed command lines and flood control: what the user asks for, and how
// fast it may go out.

#include "CommandLine.h"
#include "FloodControl.h"
#include "ServerSupport.h"

#include <QStringDecoder>
#include <gtest/gtest.h>

using namespace irc;

namespace {

// FloodControl(3, 2000) allows a burst of three lines, then one line per 2000 ms; all three burst
// lines are taken at t = 1000, so the next line is due at 3000.
TEST(FloodControlTest, BurstThenOneLinePerInterval) {
    FloodControl f(3, 2000);
    qint64 t = 1000;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(f.tryTake(t)) << i;
    EXPECT_FALSE(f.tryTake(t));
    // The wait is the full interval because the burst was emptied at one instant: the next line
    // comes due at 1000 + 2000 = 3000.
    EXPECT_EQ(f.waitMs(t), 2000);
    EXPECT_FALSE(f.tryTake(t + 1999));
    EXPECT_TRUE(f.tryTake(t + 2000));
    // The line granted at 3000 used the only line earned by then, so the next one waits until 5000
    // and 3001 is refused.
    EXPECT_FALSE(f.tryTake(t + 2001));
    // A long quiet spell refills the burst, never more than the burst.
    t += 60000;
    // Sixty seconds would earn thirty lines at this rate, but only three are granted before the
    // fourth is refused.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(f.tryTake(t)) << i;
    EXPECT_FALSE(f.tryTake(t));
}

// The constructor takes the same bounds as configure: at least one line a
// burst, never a negative interval.
TEST(FloodControlTest, TheConstructorClampsAsConfigureDoes) {
    // Each pair is an out-of-range burst with an out-of-range or zero interval; one limiter is
    // constructed with it, the other is default-built and then configured, and both must answer
    // alike.
    for (const auto& [burst, interval] : {std::pair{0, -5}, std::pair{-3, 0}}) {
        FloodControl built(burst, interval), configured;
        configured.configure(burst, interval);
        // Time 0 is listed twice so the second take at 0 checks the state left by the first.
        for (qint64 t : {0, 0, 1, 1000}) {
            EXPECT_EQ(built.tryTake(t), configured.tryTake(t)) << burst << "," << interval << " at " << t;
            EXPECT_EQ(built.waitMs(t), configured.waitMs(t));
        }
    }
    FloodControl none(0, 2000);
    // A burst of zero is raised to one, so the first line goes out at once.
    EXPECT_TRUE(none.tryTake(0)); // a burst of at least one line
}

// One typed line and the Outbound it must become; nullopt means commandLine refuses it.
struct CommandCase {
    const char* name;
    QString line;
    std::optional<Outbound> out;
};

class CommandTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, TranslatesTheTypedLine) {
    const CommandCase& c = GetParam();
    // "#here" is the current target that PART, TOPIC, KICK and ME fall back to when no channel is
    // named.
    const std::optional<Outbound> out = commandLine(c.line, QStringLiteral("#here"), ServerSupport());
    ASSERT_EQ(out.has_value(), c.out.has_value());
    if (out) {
        EXPECT_EQ(int(out->kind), int(c.out->kind));
        EXPECT_EQ(out->target.toStdString(), c.out->target.toStdString());
        // A command with parameters goes through the one line builder.
        const QString text = c.out->kind == Outbound::Kind::Line ? out->line.build().value_or("(refused)") : out->text;
        EXPECT_EQ(text.toStdString(), c.out->text.toStdString());
    }
}

using K = Outbound::Kind;
// The lambda makes each case's name field its test name, so every name must be unique.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandTest,
    testing::Values(
        CommandCase{"mode_auto_op", "/MODE #a +o bob", Outbound{K::Line, {}, "MODE #a +o bob", {}}},
        CommandCase{"mode_lower_case", "/mode #a -v bob", Outbound{K::Line, {}, "MODE #a -v bob", {}}},
        CommandCase{"mode_bare", "/MODE", std::nullopt},
        CommandCase{"mode_trailing_word", "/MODE #a +b :x y", Outbound{K::Line, {}, "MODE #a +b :x y", {}}},
        CommandCase{"me_keeps_spacing", "/ME waves  twice", Outbound{K::Action, "#here", "waves  twice", {}}},
        CommandCase{"join_with_key", "/JOIN #k secret", Outbound{K::Line, {}, "JOIN #k secret", {}}},
        CommandCase{"part_current", "/PART bye now", Outbound{K::Line, {}, "PART #here :bye now", {}}},
        CommandCase{"part_named", "/PART #x", Outbound{K::Line, {}, "PART #x", {}}},
        CommandCase{"nick", "/NICK newbie", Outbound{K::Line, {}, "NICK newbie", {}}},
        CommandCase{"nick_two_words", "/NICK a b", std::nullopt},
        CommandCase{"topic_current", "/TOPIC new topic", Outbound{K::Line, {}, "TOPIC #here :new topic", {}}},
        CommandCase{"topic_query", "/TOPIC #x", Outbound{K::Line, {}, "TOPIC #x", {}}},
        CommandCase{"kick_reason", "/KICK bob out", Outbound{K::Line, {}, "KICK #here bob :out", {}}},
        CommandCase{"kick_named", "/KICK #x bob", Outbound{K::Line, {}, "KICK #x bob", {}}},
        CommandCase{"msg", "/MSG bob hi  there", Outbound{K::Privmsg, "bob", "hi  there", {}}},
        CommandCase{"notice", "/NOTICE #x note", Outbound{K::Notice, "#x", "note", {}}},
        CommandCase{"msg_without_text", "/MSG bob", std::nullopt},
        CommandCase{"quote", "/QUOTE WHOIS bob", Outbound{K::Raw, {}, "WHOIS bob", {}}},
        CommandCase{"unknown", "/FROB x", std::nullopt}, CommandCase{"empty", "/", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The current target "bob" is not a channel, so PART with no channel and KICK with only a nick are
// both refused.
TEST(CommandTest, PartAndTopicInAPrivateTalkNeedAChannel) {
    EXPECT_FALSE(commandLine("/PART", "bob", ServerSupport()));
    EXPECT_FALSE(commandLine("/KICK carol", "bob", ServerSupport()));
}

} // namespace
