#pragma once
// A line as a user types it into an IRC client ("/MODE #c +o nick", "/ME
// waves") turned into what goes to the server.

#include <QList>
#include <QString>

#include <optional>

namespace irc {

class ServerSupport;

struct Outbound {
    enum class Kind { Raw, Privmsg, Notice, Action };
    Kind kind = Kind::Raw;
    QString target; // Privmsg, Notice, Action
    QString text;   // the message, or the whole line for Raw
    bool operator==(const Outbound&) const = default;
};

// The commands known: MODE, ME, JOIN, PART, NICK, TOPIC, KICK, MSG, NOTICE,
// QUOTE (and RAW, its other name), in any letter case. target is the
// channel or nick the line was typed for; PART, TOPIC and KICK use it when
// the line names no channel. Nothing (nullopt) for an unknown command or
// one that lacks its arguments.
std::optional<Outbound> commandLine(const QString& line, const QString& target, const ServerSupport& support);

} // namespace irc
