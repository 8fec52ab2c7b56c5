#pragma once
// The IRC event kind codes, taken from the host's one table by name, so
// this client and the wall can never disagree about a number.

#include "Operations.h"

namespace irc::kind {

inline int codeOf(const char* name) {
    for (int code = 0; code < 256; ++code)
        if (host::ircKindName(code) == QLatin1String(name))
            return code;
    return -1;
}

inline const int Nick = codeOf("NICK_MESSAGE");
inline const int Join = codeOf("JOIN_MESSAGE");
inline const int Topic = codeOf("TOPIC_MESSAGE");
inline const int Names = codeOf("NAMES_MESSAGE");
inline const int Part = codeOf("PART_MESSAGE");
inline const int Quit = codeOf("QUIT_MESSAGE");
inline const int Mode = codeOf("MODE_MESSAGE");
inline const int Kick = codeOf("KICK_MESSAGE");
inline const int Invite = codeOf("INVITE_MESSAGE");
inline const int Action = codeOf("ACTION_MESSAGE");
inline const int Ison = codeOf("ISON_MESSAGE");
inline const int Whois = codeOf("WHOIS_MESSAGE");
inline const int Who = codeOf("WHO_MESSAGE");

} // namespace irc::kind

namespace irc {

// MessageType of MessageEvent and CTCPMessageEvent.
namespace msgtype {
inline constexpr short ChannelMessage = 0; // PRIVMSG to a channel (CTCP: a request)
inline constexpr short PrivateMessage = 1; // PRIVMSG to the user
inline constexpr short ChannelNotice = 2;  // NOTICE to a channel (CTCP: a reply)
inline constexpr short PrivateNotice = 3;  // NOTICE to the user
} // namespace msgtype

// tp of KavoriEvent; vaData says more (see --help).
namespace state {
inline constexpr const char* Connecting = "connecting";
inline constexpr const char* Connected = "connected";
inline constexpr const char* Registered = "registered";
inline constexpr const char* Disconnected = "disconnected";
inline constexpr const char* Reconnecting = "reconnecting";
} // namespace state

} // namespace irc
