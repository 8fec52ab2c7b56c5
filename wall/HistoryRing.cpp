/*
 * Keeps the last kSlots lines in a circular array. m_next is the slot written next, and m_total
 * counts additions up to INT32_MAX. RenderHistory walks from the newest line to the oldest. It
 * keeps one server's lines whose channel matches or is empty, and stops once their size passes
 * kPaneLimit. It then joins them oldest first with CRLF and trims them to the pane.
 */
#include "HistoryRing.h"

#include "PaneText.h"

#include <QStringList>

namespace wall {

void HistoryRing::InitHistory() {
    m_total = 0;
    m_next = 0;
    for (auto& slot : m_slots)
        slot = HistoryEntry{};
}

void HistoryRing::AddHistory(const QString& server, const QString& channel, const QString& line) {
    m_slots[m_next] = HistoryEntry{server, channel, HistoryLine(line)};
    // The cap keeps the count from overflowing; only whether it reached kSlots matters.
    if (m_total < INT32_MAX)
        ++m_total;
    if (++m_next == kSlots)
        m_next = 0;
}

QString HistoryRing::RenderHistory(const QString& server, const QString& channel) const {
    // Collected newest first, joined oldest first at the end: prepending to
    // a growing string would copy it on every line.
    QStringList newestFirst;
    qsizetype collected = 0;
    auto visit = [&](int i) {
        const HistoryEntry& e = m_slots[i];
        if (e.Server != server || !(e.Channel == channel || e.Channel.isEmpty()))
            return true;
        newestFirst.append(e.Line);
        // The 2 counts the CRLF appended to each line.
        collected += e.Line.size() + 2;
        // The line that crosses the limit is still kept; TrimPaneText cuts the excess.
        return collected <= kPaneLimit; // "longer than 4096 bytes" of UTF-16
    };
    bool more = true;
    // Before the ring wraps, slots 0 to m_total-1 are in use, with the newest at m_total-1.
    if (m_total < kSlots) {
        for (int i = m_total - 1; i >= 0 && more; --i)
            more = visit(i);
    } else {
        // After a wrap, the newest lines run from m_next-1 down to 0, and older ones from kSlots-1
        // down to m_next.
        for (int i = m_next - 1; i >= 0 && more; --i)
            more = visit(i);
        for (int i = kSlots - 1; i >= m_next && more; --i)
            more = visit(i);
    }
    if (newestFirst.isEmpty())
        return QString();
    QString text;
    text.reserve(collected);
    for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it) {
        text += *it;
        text += QStringLiteral("\r\n");
    }
    return TrimPaneText(text);
}

} // namespace wall
