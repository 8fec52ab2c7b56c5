// The event kind codes this client raises are the host's.

#include "EventKinds.h"
#include "Operations.h"

#include <QStringDecoder>
#include <gtest/gtest.h>

using namespace irc;

namespace {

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
