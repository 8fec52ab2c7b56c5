/*
 * Turns end signals into an event-loop callback with a socket pair in the file-scope g_pipe. The
 * handler writes the signal number to one end. A QSocketNotifier on the other end calls
 * readSignal, which passes the number to m_onEnd. stop restores the default actions and disables
 * the notifier. The destructor stops, then closes both ends.
 */
#include "EndSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace app {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// File scope because a signal handler cannot reach the object; this shared pair is why only one
// instance may exist.
int g_pipe[2] = {-1, -1};

void onSignal(int signal) {
    // Only async-signal-safe calls here. A full socket drops the byte, and
    // with it only a repeat of a signal already on its way.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // The write end is non-blocking, so a full socket makes the write fail instead of stalling the
    // handler.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &number, 1);
    errno = saved;
}

void setHandler(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &sa, nullptr);
}

} // namespace

EndSignals::EndSignals(std::function<void(int)> onEnd, QObject* parent) : QObject(parent), m_onEnd(std::move(onEnd)) {
    // On failure no handler is installed and the object starts stopped, so the signals keep their
    // default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        m_stopped = true;
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &EndSignals::readSignal);
    setHandler(onSignal);
}

EndSignals::~EndSignals() {
    stop();
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void EndSignals::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    setHandler(SIG_DFL);
    if (m_notifier)
        m_notifier->setEnabled(false);
}

void EndSignals::readSignal() {
    unsigned char number = 0;
    // One byte per activation; bytes left behind make the notifier fire again.
    if (::read(g_pipe[0], &number, 1) != 1 || m_stopped)
        return;
    if (m_onEnd)
        m_onEnd(number);
}

} // namespace app
