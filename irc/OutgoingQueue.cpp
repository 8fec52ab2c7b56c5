/*
 * Holds what goes to one server. Urgent lines are encoded and checked, then wait for takeUrgent.
 * The user's lines enter a bounded deque all or nothing. The channels owed at registration wait in
 * their own deque and are packed into JOIN lines only when their turn comes. takeSendable
 * alternates between the two deques while FloodControl allows a line, and reset must run for each
 * new connection so the codec and burst match it.
 */
#include "OutgoingQueue.h"

namespace irc {

// Clears everything first, then gives flood control a full burst with the constructor's settings.
void OutgoingQueue::reset(const Codec& codec) {
    m_codec = codec;
    clear();
    m_flood.configure(m_burst, m_intervalMs);
}

void OutgoingQueue::clear() {
    m_urgent.clear();
    m_queue.clear();
    m_joins.clear();
    m_joinsLast = false;
}

// Unlike the queue, urgent lines are accepted whether or not the queue is open and whatever the
// queue's bound. The bytes are checked after encoding, since the line must be free of CR, LF and
// NUL as it is sent.
bool OutgoingQueue::urgent(const OutLine& line) {
    const std::optional<QString> text = line.build();
    if (!text)
        return false;
    QByteArray bytes = m_codec.encode(*text);
    if (bytes.size() > MaxLineBytes || !isLineSafe(bytes))
        return false;
    m_urgent << std::move(bytes);
    return true;
}

bool OutgoingQueue::encodeAll(const QStringList& lines, QList<QByteArray>& out) const {
    // Room is checked for the whole batch before any encoding. With a bound of 100 and 98 queued,
    // three lines give 101 and are all refused.
    if (!m_open || qsizetype(m_queue.size()) + lines.size() > m_maxQueued)
        return false;
    out.reserve(lines.size());
    for (const QString& line : lines) {
        if (!isLineSafe(line))
            return false;
        QByteArray bytes = m_codec.encode(line);
        if (bytes.isEmpty() || bytes.size() > MaxLineBytes || !isLineSafe(bytes))
            return false;
        out << std::move(bytes);
    }
    return true;
}

// All lines are built and encoded before any is pushed, so one failure leaves the queue unchanged.
bool OutgoingQueue::enqueue(const QList<OutLine>& lines) {
    QStringList texts;
    texts.reserve(lines.size());
    for (const OutLine& l : lines) {
        const std::optional<QString> text = l.build();
        if (!text)
            return false;
        texts << *text;
    }
    QList<QByteArray> encoded;
    if (!encodeAll(texts, encoded))
        return false;
    for (QByteArray& b : encoded)
        m_queue.push_back(std::move(b));
    return true;
}

bool OutgoingQueue::enqueueText(const QString& line) {
    QList<QByteArray> encoded;
    if (!encodeAll({line}, encoded))
        return false;
    m_queue.push_back(std::move(encoded.first()));
    return true;
}

// Two passes: keyed channels first, then keyless, each pass in input order. [#a, #b with kb, #c
// with kc] becomes #b, #c, #a, so "JOIN #b,#c,#a kb,kc" pairs each key with its channel.
void OutgoingQueue::oweJoins(const QList<JoinItem>& channels) {
    if (!m_open)
        return;
    // Keys go with the first channels of a line, in their order.
    for (const bool keyed : {true, false})
        for (const JoinItem& j : channels)
            if (j.key.isEmpty() != keyed)
                m_joins.push_back(j);
}

void OutgoingQueue::withdrawJoins(const std::function<bool(const QString&)>& match) {
    std::erase_if(m_joins, [&](const JoinItem& j) { return match(j.channel); });
}

// The 5 in the size test is "JOIN ", and the 1 before the keys is their separating space. The
// first channel is always taken, so the loop moves forward even when that channel is too long
// alone.
QByteArray OutgoingQueue::packJoins() {
    // "JOIN #a,#b,#c ka,kb": as many channels as fit one line.
    QByteArray channels, keys;
    int taken = 0;
    while (!m_joins.empty() && (m_joinTargets == 0 || taken < m_joinTargets)) {
        const JoinItem& j = m_joins.front();
        const QByteArray channel = m_codec.encode(j.channel);
        const QByteArray key = m_codec.encode(j.key);
        const qsizetype channelsPart = channels.size() + (taken ? 1 : 0) + channel.size();
        const qsizetype keysPart = key.isEmpty() ? keys.size() : keys.size() + (keys.isEmpty() ? 0 : 1) + key.size();
        // One that cannot fit a line alone goes alone, and is refused below.
        if (taken > 0 && 5 + channelsPart + (keysPart ? 1 + keysPart : 0) > MaxLineBytes)
            break;
        channels += (taken ? "," : "") + channel;
        if (!key.isEmpty())
            keys += (keys.isEmpty() ? "" : ",") + key;
        ++taken;
        m_joins.pop_front();
    }
    QByteArray line = "JOIN " + channels;
    if (!keys.isEmpty())
        line += ' ' + keys;
    if (taken == 0 || line.size() > MaxLineBytes || !isLineSafe(line))
        return QByteArray();
    return line;
}

QList<QByteArray> OutgoingQueue::takeSendable(qint64 nowMs) {
    QList<QByteArray> out;
    // When packJoins returns empty, its channel has already been popped, so the loop continues
    // without spending flood budget.
    while ((!m_queue.empty() || !m_joins.empty()) && m_flood.waitMs(nowMs) == 0) {
        // Turn about while both wait; the joins go first.
        const bool join = !m_joins.empty() && (m_queue.empty() || !m_joinsLast);
        m_joinsLast = join;
        QByteArray line;
        if (join) {
            line = packJoins();
            if (line.isEmpty())
                continue;
        } else {
            line = std::move(m_queue.front());
            m_queue.pop_front();
        }
        m_flood.tryTake(nowMs);
        out << std::move(line);
    }
    return out;
}

qint64 OutgoingQueue::nextSendInMs(qint64 nowMs) {
    if (m_queue.empty() && m_joins.empty())
        return -1;
    return qMax<qint64>(0, m_flood.waitMs(nowMs));
}

// head counts every byte except the text. With prefix ":n!u@h ", PRIVMSG and target "#c", head is
// 19, so each piece may take 491 bytes.
QStringList OutgoingQueue::split(const QString& prefix, const QString& command, const QString& target,
                                 const QString& text, const QString& open, const QString& close) const {
    // Others receive the line with the prefix in front, and the server cuts
    // what does not fit into 512 bytes, so leave room for it.
    const int head =
        int(m_codec.encode(prefix + command + QLatin1Char(' ') + target + QStringLiteral(" :") + open + close).size());
    // What the charset cannot hold goes as '?', so the echo shows what was sent.
    return splitToFit(m_codec.representable(text), MaxLineBytes - head, m_codec);
}

} // namespace irc
