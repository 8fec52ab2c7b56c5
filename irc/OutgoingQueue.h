#pragma once
// What goes to the server: urgent lines (registration, PONG, CAP,
// AUTHENTICATE, QUIT) at once, everything else through a bounded queue that
// flood control empties; every line in the server's character set, within
// 510 bytes and free of CR, LF and NUL. It also cuts a long text into
// pieces that fit a line with the prefix others see in front.
// The channels joined at registration wait apart: packed into as few JOIN
// lines as fit, and sharing the flood budget with the user's lines turn
// about, so a user line never waits behind a long list of joins.

#include "FloodControl.h"
#include "IrcLine.h"
#include "IrcText.h"

#include <QByteArray>
#include <QList>

#include <deque>
#include <functional>

namespace irc {

inline constexpr int MaxLineBytes = 510; // 512 less CR LF

class OutgoingQueue {
public:
    OutgoingQueue(int maxQueued, int floodBurst, int floodIntervalMs)
        : m_maxQueued(maxQueued), m_burst(floodBurst), m_intervalMs(floodIntervalMs),
          m_flood(floodBurst, floodIntervalMs) {}

    // A new connection: nothing pending, a full burst, this character set.
    void reset(const Codec& codec);
    void clear(); // urgent, queued and joins
    void dropQueued() {
        m_queue.clear();
        m_joins.clear();
    }
    void setOpen(bool open) { m_open = open; } // the queue takes lines only while connected
    const Codec& codec() const { return m_codec; }

    // An urgent line; one that breaks a rule is left unsent (false).
    bool urgent(const OutLine& line);
    // Lines all or nothing: false when one is unsafe or too long, or the
    // queue has no room for all of them.
    bool enqueue(const QList<OutLine>& lines);
    // The user's own text as typed (a raw command).
    bool enqueueText(const QString& line);

    // Channels to join (after the welcome), channels with keys first. The
    // roster's bound limits them, not the queue's, so none is lost. Each
    // JOIN line is packed when its turn comes: a channel withdrawn before
    // then (the user parted it) is left out, and at most joinTargets
    // channels go in one line (the server's TARGMAX; 0: no limit).
    void oweJoins(const QList<JoinItem>& channels);
    void withdrawJoins(const std::function<bool(const QString& channel)>& match);
    void setJoinTargets(int most) { m_joinTargets = qMax(0, most); }
    qsizetype owedJoins() const { return qsizetype(m_joins.size()); }

    QList<QByteArray> takeUrgent() { return std::exchange(m_urgent, {}); }
    // Queued lines that flood control lets go now.
    QList<QByteArray> takeSendable(qint64 nowMs);
    // Milliseconds until the next queued line may go; -1 when none waits.
    qint64 nextSendInMs(qint64 nowMs);
    qsizetype queued() const { return qsizetype(m_queue.size()); } // the user's lines

    // text cut so that each "prefix command target :open piece close" fits
    // 512 bytes; the prefix is ":nick!user@host " as others receive it.
    QStringList split(const QString& prefix, const QString& command, const QString& target, const QString& text,
                      const QString& open = QString(), const QString& close = QString()) const;

private:
    bool encodeAll(const QStringList& lines, QList<QByteArray>& out) const;
    // The next JOIN line from the channels owed; empty when none fits.
    QByteArray packJoins();

    int m_maxQueued;
    int m_burst;
    int m_intervalMs;
    bool m_open = false;
    Codec m_codec;
    QList<QByteArray> m_urgent;
    std::deque<QByteArray> m_queue;
    std::deque<JoinItem> m_joins;
    int m_joinTargets = 0;
    bool m_joinsLast = false; // the last line taken was a JOIN: the user's turn
    FloodControl m_flood;
};

} // namespace irc
