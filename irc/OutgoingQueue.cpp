#include "OutgoingQueue.h"

namespace irc {

void OutgoingQueue::reset(const Codec& codec) {
    m_codec = codec;
    clear();
    m_flood.configure(m_burst, m_intervalMs);
}

void OutgoingQueue::clear() {
    m_urgent.clear();
    m_queue.clear();
}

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

bool OutgoingQueue::encodeAll(const QStringList& lines, QList<QByteArray>& out, bool bounded) const {
    if (!m_open || (bounded && qsizetype(m_queue.size()) + lines.size() > m_maxQueued))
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

bool OutgoingQueue::enqueue(const QList<OutLine>& lines, bool bounded) {
    QStringList texts;
    texts.reserve(lines.size());
    for (const OutLine& l : lines) {
        const std::optional<QString> text = l.build();
        if (!text)
            return false;
        texts << *text;
    }
    QList<QByteArray> encoded;
    if (!encodeAll(texts, encoded, bounded))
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

QList<QByteArray> OutgoingQueue::takeSendable(qint64 nowMs) {
    QList<QByteArray> out;
    while (!m_queue.empty() && m_flood.tryTake(nowMs)) {
        out << std::move(m_queue.front());
        m_queue.pop_front();
    }
    return out;
}

qint64 OutgoingQueue::nextSendInMs(qint64 nowMs) {
    if (m_queue.empty())
        return -1;
    return qMax<qint64>(0, m_flood.waitMs(nowMs));
}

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
