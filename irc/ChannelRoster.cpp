/*
 * Tracks one connection's channels and their members from the server's events, and keeps the
 * rejoin list and channel keys, which outlive the connection because clearJoined empties only
 * m_channels. Channels are found by a linear scan with the server's same(), so join order is kept,
 * while members and keys sit in hashes under folded names. Every method that looks up or stores by
 * folded name calls refold() first, so those hashes always match the current case mapping. want,
 * noteJoin and notePart record what the settings and the user ask for, and rejoins turns m_wanted
 * and m_keys into the JOIN items for the next registration.
 */
#include "ChannelRoster.h"

#include "IrcLine.h"
#include "ServerConfig.h"

#include <QMap>

#include <algorithm>

namespace irc {
// Rebuilds both hashes only when the folding differs from the one they were built for; on the
// first call m_foldedFor is empty, so they are built once. Entries keep their names as written, so
// nothing is lost, but if two names fold to the same key under the new mapping, QHash::insert
// leaves only the one inserted last.
void ChannelRoster::refold() const {
    const ServerSupport::Folding now = m_support.folding();
    if (m_foldedFor == now)
        return;
    m_foldedFor = now;
    QHash<QString, Keyed> keys;
    for (const Keyed& k : std::as_const(m_keys))
        keys.insert(m_support.fold(k.channel), k);
    m_keys = std::move(keys);
    for (Channel& c : m_channels) {
        QHash<QString, Member> members;
        for (const Member& m : std::as_const(c.members))
            members.insert(m_support.fold(m.nick), m);
        c.members = std::move(members);
    }
}

// An empty key deletes the stored one. Refolding first makes the remove or insert use the same
// folding as the keys already held.
void ChannelRoster::setKey(const QString& channel, const QString& key) {
    refold();
    if (key.isEmpty())
        m_keys.remove(m_support.fold(channel));
    else
        m_keys.insert(m_support.fold(channel), Keyed{channel, key});
}

QString ChannelRoster::keyOf(const QString& channel) const {
    refold();
    return m_keys.value(m_support.fold(channel)).key;
}

// Keys are stored for every entry of the map, including channels that are not in the list or that
// fail the check.
void ChannelRoster::want(const QStringList& channels, const QMap<QString, QString>& keys) {
    // By the settings' rule, which takes every channel type a server may
    // have; the server's own is applied at each rejoin.
    for (const QString& c : channels)
        if (isJoinableChannel(c, u"#&+!", bounds::ChannelBytes))
            addWanted(c);
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        setKey(it.key(), it.value());
}

ChannelRoster::Channel* ChannelRoster::find(const QString& name) {
    for (Channel& c : m_channels)
        if (m_support.same(c.name, name))
            return &c;
    return nullptr;
}

const ChannelRoster::Channel* ChannelRoster::find(const QString& name) const {
    for (const Channel& c : m_channels)
        if (m_support.same(c.name, name))
            return &c;
    return nullptr;
}

// Leaving a channel also drops the wish to rejoin it.
void ChannelRoster::forget(const QString& name) {
    m_channels.removeIf([&](const Channel& c) { return m_support.same(c.name, name); });
    m_wanted.removeIf([&](const QString& w) { return m_support.same(w, name); });
}

// A name equal to one already wanted under same() is skipped, and once bounds::Channels names are
// held, further ones are dropped without notice.
void ChannelRoster::addWanted(const QString& channel) {
    for (const QString& w : std::as_const(m_wanted))
        if (m_support.same(w, channel))
            return;
    if (m_wanted.size() < bounds::Channels)
        m_wanted << channel;
}

void ChannelRoster::joined(const QString& nick, const QString& channel, bool me) {
    refold();
    if (me) {
        // An odd name the server echoes ("0", "#a,0", a control character)
        // is shown as its event, but never kept: a kept channel is listed
        // to the automation's callers, who send to it and rejoin it.
        if (!m_support.isJoinable(channel))
            return;
        if (!find(channel))
            m_channels.append(Channel{channel, {}, true});
        addWanted(channel);
    } else if (Channel* c = find(channel)) {
        // Another user's join counts only on a channel the user is on; the new member has no
        // prefix modes until MODE or NAMES says so.
        c->members.insert(m_support.fold(nick), Member{nick, QString()});
    }
}

void ChannelRoster::parted(const QString& nick, const QString& channel, bool me) {
    refold();
    if (me)
        forget(channel);
    else if (Channel* c = find(channel))
        c->members.remove(m_support.fold(nick));
}

// A kick is handled as a part, so being kicked also drops the channel from the rejoin list.
void ChannelRoster::kicked(const QString& victim, const QString& channel, bool me) { parted(victim, channel, me); }

void ChannelRoster::quit(const QString& nick) {
    refold();
    for (Channel& c : m_channels)
        c.members.remove(m_support.fold(nick));
}

void ChannelRoster::renamed(const QString& from, const QString& to) {
    refold();
    for (Channel& c : m_channels) {
        // Erasing and reinserting keeps the member's modes under the new folded nick. It also
        // works when from and to fold alike, as in a case-only rename.
        auto it = c.members.find(m_support.fold(from));
        if (it == c.members.end())
            continue;
        Member member = it.value();
        member.nick = to;
        c.members.erase(it);
        c.members.insert(m_support.fold(to), member);
    }
}

void ChannelRoster::mode(const QString& target, const QStringList& params, qsizetype first) {
    refold();
    Channel* c = find(target);
    if (!c || params.size() <= first)
        return;
    const QString modes = params.at(first);
    qsizetype arg = first + 1;
    bool adding = true;
    for (QChar mode : modes) {
        if (mode == QLatin1Char('+') || mode == QLatin1Char('-')) {
            adding = mode == QLatin1Char('+');
            continue;
        }
        // k is checked before the prefix modes, and its argument is consumed only when the
        // server's rules say so. Adding "*" leaves the stored key as it was, and any removal
        // clears it whatever argument follows.
        if (mode == QLatin1Char('k')) {
            // The key is kept for rejoining; "-k *" or "-k" removes it.
            const QString key = params.value(arg);
            if (m_support.modeTakesParam(mode, adding))
                ++arg;
            if (adding && isMiddleParam(key) && key != QLatin1String("*"))
                setKey(c->name, key);
            else if (!adding)
                setKey(c->name, QString());
            continue;
        }
        // Non-prefix modes that take an argument still consume one, so later arguments stay
        // aligned: in "+lo 10 bob", l takes "10" and o takes "bob".
        if (!m_support.modeTakesParam(mode, adding))
            continue;
        const QString param = params.value(arg++);
        const QChar symbol = m_support.symbolOf(mode);
        if (symbol.isNull())
            continue;
        auto it = c->members.find(m_support.fold(param));
        if (it == c->members.end())
            continue;
        QString& held = it->modes;
        held.remove(symbol);
        if (adding) {
            held += symbol;
            // Symbols are ordered by ascending rankOf, the same order users() uses to pick the
            // first symbol.
            std::sort(held.begin(), held.end(),
                      [this](QChar a, QChar b) { return m_support.rankOf(a) < m_support.rankOf(b); });
        }
    }
}

void ChannelRoster::names(const QString& channel, const QString& names) {
    refold();
    Channel* c = find(channel);
    if (!c)
        return;
    // namesDone marks a finished list, so the first 353 after a 366 starts a fresh member list
    // instead of adding to a stale one.
    if (c->namesDone) {
        c->members.clear();
        c->namesDone = false;
    }
    for (QString name : names.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        QString symbols; // every prefix with multi-prefix
        // A leading character with a rank of 0 or more is a prefix symbol. For "@+alice!a@h",
        // symbols becomes "@+" and parsePrefix leaves the nick "alice".
        while (!name.isEmpty() && m_support.rankOf(name.at(0)) >= 0) {
            symbols += name.at(0);
            name.remove(0, 1);
        }
        name = parsePrefix(name).nick; // userhost-in-names
        if (!name.isEmpty())
            c->members.insert(m_support.fold(name), Member{name, symbols});
    }
}

void ChannelRoster::endOfNames(const QString& channel) {
    if (Channel* c = find(channel))
        c->namesDone = true;
}

// Keys pair with channels by position; channels beyond the last key get none, and a key that is
// not a middle parameter is skipped. The rejoin wish is added later, when the server echoes the
// JOIN.
void ChannelRoster::noteJoin(const QStringList& channels, const QStringList& keys) {
    for (qsizetype i = 0; i < channels.size() && i < keys.size(); ++i)
        if (isMiddleParam(keys.at(i)))
            setKey(channels.at(i), keys.at(i));
}

// Only the rejoin wish is dropped here; the joined state goes when the server's PART arrives.
void ChannelRoster::notePart(const QStringList& channels) {
    for (const QString& c : channels)
        m_wanted.removeIf([&](const QString& w) { return m_support.same(w, c); });
}

// Wanted names are checked again against this server's own channel rules. In IRC's JOIN, keys pair
// with channels by position, so the keyed channels come first.
QList<JoinItem> ChannelRoster::rejoins() const {
    QList<JoinItem> keyed, open;
    for (const QString& channel : m_wanted) {
        if (!m_support.isJoinable(channel))
            continue;
        const QString key = keyOf(channel);
        (key.isEmpty() ? open : keyed) << JoinItem{channel, key};
    }
    return keyed + open;
}

QStringList ChannelRoster::channels() const {
    QStringList out;
    for (const Channel& c : m_channels)
        out << c.name;
    return out;
}

std::optional<QStringList> ChannelRoster::users(const QString& channel) const {
    refold();
    const Channel* c = find(channel);
    if (!c)
        return std::nullopt;
    QList<Member> members = c->members.values();
    // A member with no prefix gets rank 1000, so members with prefixes sort first when their ranks
    // are lower than that. Ties fall back to the folded nick, and each entry shows only its
    // highest symbol.
    std::sort(members.begin(), members.end(), [this](const Member& a, const Member& b) {
        const int ra = a.modes.isEmpty() ? 1000 : m_support.rankOf(a.modes.at(0));
        const int rb = b.modes.isEmpty() ? 1000 : m_support.rankOf(b.modes.at(0));
        if (ra != rb)
            return ra < rb;
        return m_support.fold(a.nick) < m_support.fold(b.nick);
    });
    QStringList out;
    for (const Member& m : members)
        out << (m.modes.isEmpty() ? QString() : QString(m.modes.at(0))) + m.nick;
    return out;
}

} // namespace irc
