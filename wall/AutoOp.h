#pragma once
// The auto-op rule: a listed member who joins a channel gets channel
// operator status. The wall asks the client to send "/MODE #channel +o
// nick" to that channel.

#include <QString>
#include <QStringView>
#include <functional>

namespace wall {

// How a member.txt entry (nick, address, channel) matches a joining user.
// The channel part is the same for both: an empty channel matches every
// channel, any other must equal the JOIN's channel exactly.
enum class AutoOpRule {
    // The first four characters of the nicks are equal (letter case counts;
    // a shorter nick takes part whole), and so are the addresses after their
    // first ".". Loose on purpose, for members who add a suffix to their
    // nick or come from another host of their domain; it also lets in
    // "taroEVIL mallory@evil.example.jp" for "taro,taro@host.example.jp".
    Prefix,
    // The whole nick, in letter case as IRC servers compare nicks (rfc1459:
    // ASCII letters, and "[]\~" equal to "{}|^"), and the whole user@host,
    // where a "*" in the member's address stands for any run of characters
    // (no other character is special; letter case counts).
    Exact,
};

// One member entry against a joining user.
bool MatchesMember(AutoOpRule rule, QStringView memberNick, QStringView memberAddress, QStringView memberChannel,
                   QStringView nick, QStringView address, QStringView channel);

// Nicks equal under rfc1459 case mapping.
bool SameNick(QStringView a, QStringView b);

// address matches pattern, a "*" of which stands for any run of characters.
bool AddressMatches(QStringView pattern, QStringView address);

// The text after its first "."; empty when there is none (or it is last).
QString DomainPart(const QString& text);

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
