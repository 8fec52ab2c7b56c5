#pragma once
// When zeva-host's listener is watched. A listener with connections
// waiting stays readable while accept() fails for want of a descriptor
// (EMFILE, ENFILE, or the kernel's buffers), so watching it then would
// only spin: it is left alone until a descriptor is freed, and at the
// latest after a back-off that grows while the failures go on.

#include <chrono>

namespace zevahost {

class AcceptPause {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstBackOff{100};
    static constexpr std::chrono::milliseconds kLongestBackOff{1600};

    // accept() failed with `error` at `at`; true when that pauses the
    // listener (a want of descriptors or memory; not a connection that
    // went away, nor EINTR or EAGAIN).
    bool failed(int error, Clock::time_point at);
    // A connection was taken: the next pause starts at kFirstBackOff.
    void accepted() { m_backOff = std::chrono::milliseconds(0); }
    // A descriptor was closed: the listener is watched again at once.
    void freed() { m_paused = false; }

    bool watching(Clock::time_point now) const { return !m_paused || now >= m_until; }
    // Milliseconds until it is watched again; -1: it is watched.
    int msUntilWatching(Clock::time_point now) const;
    // The length of the current (or last) pause.
    std::chrono::milliseconds backOff() const { return m_backOff; }

private:
    bool m_paused = false;
    Clock::time_point m_until;
    std::chrono::milliseconds m_backOff{0};
};

} // namespace zevahost
