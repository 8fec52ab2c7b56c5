#pragma once
// Whether VAziv runs, asked once a tick, and whether it started anew since
// the last tick. A restart within one tick (systemctl --user restart
// zeva-host) leaves the marker held at both ticks, yet the new VAziv hands
// out new ETags, so the relay must ask it again. The holder is told apart by
// its process: the flock on the marker file names it in /proc/locks. That
// file is read only when inotify saw the marker file opened or closed since
// the last tick (a holder ending or starting, or any VAziv test), so a
// quiet tick costs the marker test's one system call and a read of inotify
// that finds nothing.

#include "NamedMarker.h"

#include <QString>
#include <sys/types.h>

#include <string>

namespace app {

class VAzivPresence {
public:
    enum class Change {
        None,      // as at the last tick
        Appeared,  // runs now, did not (or the first tick)
        Gone,      // ran, runs no more (or the first tick)
        Restarted, // runs at both ticks, but another process holds it now
    };

    explicit VAzivPresence(std::string markerName);
    ~VAzivPresence();
    VAzivPresence(const VAzivPresence&) = delete;
    VAzivPresence& operator=(const VAzivPresence&) = delete;

    Change tick();
    bool running() const { return m_running; }
    // Without inotify, restarts within a tick go unseen; the rest works.
    bool seesRestarts() const { return m_watching; }

private:
    void watchFolder();
    bool markerTouched();

    std::string m_name;
    marker::Tester m_tester;
    int m_inotify = -1;
    bool m_watching = false;
    bool m_known = false;
    bool m_running = false;
    pid_t m_holder = 0;
};

// The process that holds the named marker, from /proc/locks and the marker
// file's device and inode; 0 when none is seen (not held, or in another pid
// namespace).
pid_t MarkerHolderPid(const std::string& markerPath);

// The pid of the exclusive flock on device dev, inode ino in the text of
// /proc/locks; 0 when there is none.
pid_t HolderPidInLocks(const QString& locks, dev_t dev, ino_t ino);

} // namespace app
