#pragma once
// A line as a user types it into an IRC client ("/MODE #c +o nick", "/ME
// waves") turned into what goes to the server.

#include "IrcLine.h"

#include <QList>
#include <QString>

#include <optional>

namespace irc {

class ServerSupport;

struct Outbound {
    // Line: a command with its parameters, built by the one line builder;
    // Raw: the user's own line as typed after /QUOTE.
    enum class Kind { Line, Raw, Privmsg, Notice, Action };
    Kind kind = Kind::Line;
    QString target; // Privmsg, Notice, Action
    QString text;   // the message, or the whole line for Raw
    OutLine line;   // Line
    bool operator==(const Outbound&) const = default;
};

// The commands known: MODE, ME, JOIN, PART, NICK, TOPIC, KICK, MSG, NOTICE,
// QUOTE (and RAW, its other name), in any letter case. target is the
// channel or nick the line was typed for; PART, TOPIC and KICK use it when
// the line names no channel. Nothing (nullopt) for an unknown command or
// one that lacks its arguments.
std::optional<Outbound> commandLine(const QString& line, const QString& target, const ServerSupport& support);

} // namespace irc
