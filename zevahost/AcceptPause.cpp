/*
 * Records accept() failures that mean a lack of descriptors or memory as a pause whose length
 * doubles per failure, and turns what is left of it into a poll timeout.
 */
#include "AcceptPause.h"

#include <algorithm>
#include <cerrno>

namespace zevahost {

bool AcceptPause::failed(int error, Clock::time_point at) {
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
        return false;
    // Steps run 100, 200, 400, 800, then 1600 ms, and stay at 1600.
    m_backOff = m_backOff.count() == 0 ? kFirstBackOff : std::min(m_backOff * 2, kLongestBackOff);
    m_paused = true;
    m_until = at + m_backOff;
    return true;
}

int AcceptPause::msUntilWatching(Clock::time_point now) const {
    if (watching(now))
        return -1;
    // Rounded up, so the wake-up never comes before the time.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_until - now).count();
    return static_cast<int>((left + 999) / 1000);
}

} // namespace zevahost
