#pragma once
// The channels of one connection and who is on them with which prefix
// modes (JOIN, PART, KICK, QUIT, NICK, MODE, 353/366), and what outlives
// the connection: the channels to join again and their keys. Members and
// keys are held by folded name, and folded again when the server's case
// mapping changes (as IgnoreList does), so a key stored under one mapping
// is still found under the next.

#include "IrcLine.h"
#include "IrcMessage.h"
#include "ServerSupport.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QStringList>

#include <optional>

namespace irc {

class ChannelRoster {
public:
    explicit ChannelRoster(const ServerSupport& support) : m_support(support) {}

    // A setting's channels and keys, joined at every registration.
    void want(const QStringList& channels, const QMap<QString, QString>& keys);
    // The connection ended: who is where is no longer known.
    void clearJoined() { m_channels.clear(); }

    // What the server says happened; me: the line is about the user.
    void joined(const QString& nick, const QString& channel, bool me);
    void parted(const QString& nick, const QString& channel, bool me);
    void kicked(const QString& victim, const QString& channel, bool me);
    void quit(const QString& nick);
    void renamed(const QString& from, const QString& to);
    // MODE target modes args... from params[first]; also 324.
    void mode(const QString& target, const QStringList& params, qsizetype first);
    void names(const QString& channel, const QString& names); // 353
    void endOfNames(const QString& channel);                  // 366

    // What the user typed: JOIN keys are kept, PART drops the rejoin.
    void noteJoin(const QStringList& channels, const QStringList& keys);
    void notePart(const QStringList& channels);

    QStringList channels() const; // joined, in join order
    QStringList wanted() const { return m_wanted; }
    // The channels to join at registration, those with keys first.
    QList<JoinItem> rejoins() const;
    QString keyOf(const QString& channel) const;
    // Nicks with their highest prefix symbol; nothing when not on the channel.
    std::optional<QStringList> users(const QString& channel) const;

private:
    struct Member {
        QString nick;
        QString modes; // prefix symbols held, highest first
    };
    struct Channel {
        QString name;
        QHash<QString, Member> members; // folded nick -> member
        bool namesDone = true;
    };
    struct Keyed {
        QString channel; // as written
        QString key;
    };
    Channel* find(const QString& name);
    const Channel* find(const QString& name) const;
    void forget(const QString& name);       // left it: no rejoin
    void addWanted(const QString& channel); // one already found joinable
    void setKey(const QString& channel, const QString& key);
    // Folds members and keys again when the case mapping has changed.
    void refold() const;

    const ServerSupport& m_support;
    // Mutable for refold() alone: the same members and keys, under another folding.
    mutable QList<Channel> m_channels;
    QStringList m_wanted;                 // channels to join at (re)registration
    mutable QHash<QString, Keyed> m_keys; // folded channel -> the channel and its key
    mutable std::optional<ServerSupport::Folding> m_foldedFor;
};

} // namespace irc
