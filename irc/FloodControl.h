#pragma once
// Flood control as common clients do it: a short burst goes out at once,
// after that one line per interval, so the server never throttles or drops
// us for excess flood. A token bucket on a clock the caller passes in.

#include <QtGlobal>

namespace irc {

class FloodControl {
public:
    explicit FloodControl(int burst = 5, int intervalMs = 2000) { configure(burst, intervalMs); }

    void configure(int burst, int intervalMs) {
        m_burst = qMax(1, burst);
        m_intervalMs = qMax(0, intervalMs);
        m_tokensAtMs = -1;
    }

    // Takes one line's turn; false when the line has to wait.
    bool tryTake(qint64 nowMs) {
        refill(nowMs);
        if (m_tokens < 1)
            return false;
        --m_tokens;
        return true;
    }
    // Milliseconds until the next line may go (0: now).
    qint64 waitMs(qint64 nowMs) {
        refill(nowMs);
        return m_tokens >= 1 ? 0 : m_intervalMs - (nowMs - m_tokensAtMs);
    }

private:
    void refill(qint64 nowMs) {
        if (m_tokensAtMs < 0 || m_intervalMs == 0) {
            m_tokens = m_burst;
            m_tokensAtMs = nowMs;
            return;
        }
        const qint64 gained = (nowMs - m_tokensAtMs) / m_intervalMs;
        if (gained <= 0)
            return;
        m_tokens = int(qMin<qint64>(m_burst, m_tokens + gained));
        m_tokensAtMs = m_tokens == m_burst ? nowMs : m_tokensAtMs + gained * m_intervalMs;
    }

    int m_burst = 1;
    int m_intervalMs = 0;
    int m_tokens = 0;
    qint64 m_tokensAtMs = -1;
};

} // namespace irc
