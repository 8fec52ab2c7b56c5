#pragma once
// Waiting for a condition with a time-out, and ending a child process: what
// the desktop sessions of the tests (X11, Wayland) do with the programs they
// start and ask.

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

namespace tolvane::test {

// True once the condition holds; false when it still does not after
// timeoutMs. Asks every 50 ms.
template <typename F>
bool waitFor(F&& condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

// Asked to end (SIGTERM) first, then forced.
inline void stopProcess(QProcess& p, int graceMs = 3000) {
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(graceMs)) {
        p.kill();
        p.waitForFinished(3000);
    }
}

} // namespace tolvane::test
