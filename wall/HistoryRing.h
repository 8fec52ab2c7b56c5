#pragma once
#include <QString>
#include <array>

namespace wall {

struct HistoryEntry {
    QString Server;
    QString Channel; // empty: a line of the whole server
    QString Line;
};

// The last kSlots displayed lines with their server and channel, from which
// the wall is rebuilt when another channel is selected. A line is kept to
// its first kHistoryLineLimit characters (HistoryLine), so the ring costs a
// bounded amount of memory whatever the server sends.
class HistoryRing {
public:
    static constexpr int kSlots = 2000;

    void InitHistory();
    void AddHistory(const QString& server, const QString& channel, const QString& line);
    // The newest lines that belong to (server, channel), oldest first, each
    // followed by CR LF, cut by the pane rule. Stops walking once enough text
    // is collected, so the cost does not grow with the ring.
    QString RenderHistory(const QString& server, const QString& channel) const;

    qint32 HistoryTotal() const { return m_total; }
    qint32 HistoryNext() const { return m_next; }

private:
    std::array<HistoryEntry, kSlots> m_slots;
    qint32 m_total = 0;
    qint32 m_next = 0;
};

} // namespace wall
