#pragma once
// The auto-op rule: a listed member who joins a channel gets channel
// operator status. The wall asks the client to send "/MODE #channel +o
// nick" to that channel.

#include <QString>
#include <functional>

namespace wall {

// Answers 1 when a joining (nick, address, channel) is a listed member.
using AutoOpTest = std::function<qint16(const QString& nick, const QString& address, const QString& channel)>;

// What to ask of the client: send line to channel. Empty: nothing.
struct AutoOpCommand {
    QString channel;
    QString line;
    bool isEmpty() const { return line.isEmpty(); }
};

class AutoOp {
public:
    explicit AutoOp(AutoOpTest isMember) : m_isMember(std::move(isMember)) {}

    // The command for one IRC event (kind name, ReValue); empty for every
    // event but a listed member's JOIN, and for names that could end the
    // client's command line early.
    AutoOpCommand commandFor(const QString& kindName, const QString& ReValue) const;

private:
    AutoOpTest m_isMember;
};

} // namespace wall
