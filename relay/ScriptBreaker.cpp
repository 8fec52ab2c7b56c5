#include "ScriptBreaker.h"

namespace relay {

bool ScriptBreaker::paused(const QByteArray& target, qint64 nowMs) const {
    const auto it = m_entries.constFind(target);
    return it != m_entries.cend() && it->until >= 0 && nowMs < it->until;
}

bool ScriptBreaker::allows(const QByteArray& target, qint64 nowMs) { return !paused(target, nowMs); }

std::optional<BreakerChange> ScriptBreaker::record(const QByteArray& target, bool timedOut, qint64 nowMs) {
    if (!timedOut) {
        const auto it = m_entries.find(target);
        if (it == m_entries.end())
            return std::nullopt;
        const bool wasAnnounced = it->announced;
        m_entries.erase(it);
        if (wasAnnounced)
            return BreakerChange{BreakerChange::Kind::Answering, target};
        return std::nullopt;
    }
    if (!m_entries.contains(target) && m_entries.size() >= kMaxTracked) {
        // Forget the entries that are not paused; if every one is, the
        // newcomer is simply not tracked (it is still bounded by the time-out).
        for (auto it = m_entries.begin(); it != m_entries.end();)
            it = it->until < 0 ? m_entries.erase(it) : std::next(it);
        if (m_entries.size() >= kMaxTracked)
            return std::nullopt;
    }
    Entry& e = m_entries[target];
    ++e.timeouts;
    // The trial after a pause counts as the last in the row: one more
    // time-out pauses again at once.
    if (e.until < 0 && e.timeouts < m_options.timeoutsToPause)
        return std::nullopt;
    e.until = nowMs + m_options.pauseMs;
    if (e.announced)
        return std::nullopt;
    e.announced = true;
    return BreakerChange{BreakerChange::Kind::Paused, target};
}

} // namespace relay
