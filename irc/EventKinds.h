#pragma once
// The IRC event kind codes, by their names in the contract's one table, so
// this client and the wall can never disagree about a number.

#include "Operations.h"

namespace irc::kind {

inline constexpr int Nick = host::kind::Nick;
inline constexpr int Join = host::kind::Join;
inline constexpr int Topic = host::kind::Topic;
inline constexpr int Names = host::kind::Names;
inline constexpr int Part = host::kind::Part;
inline constexpr int Quit = host::kind::Quit;
inline constexpr int Mode = host::kind::Mode;
inline constexpr int Kick = host::kind::Kick;
inline constexpr int Invite = host::kind::Invite;
inline constexpr int Action = host::kind::Action;
inline constexpr int Ison = host::kind::Ison;
inline constexpr int Whois = host::kind::Whois;
inline constexpr int Who = host::kind::Who;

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
