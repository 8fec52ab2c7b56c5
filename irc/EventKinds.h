#pragma once
// The IRC event kind codes, by their names in the contract's one table, so
// this client and the wall can never disagree about a number.

#include "Operations.h"

namespace irc {

namespace kind = host::kind;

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
