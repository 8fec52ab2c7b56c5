#include "SignalWatcher.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace process {
namespace {

// The handler can reach nothing but globals.
int g_socket[2] = {-1, -1};

void onSignal(int signal) {
    // Only async-signal-safe calls here, and errno as it was: the signal may
    // have come between a failing call and the read of its errno. A full
    // socket drops the byte, and with it only a repeat of a signal already on
    // its way.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_socket[1], &number, 1);
    errno = saved;
}

bool setHandler(const std::vector<int>& signals, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    bool ok = true;
    for (int s : signals)
        ok = ::sigaction(s, &sa, nullptr) == 0 && ok;
    return ok;
}

} // namespace

SignalWatcher::SignalWatcher(std::initializer_list<int> watched) : m_signals(watched) {
    if (g_socket[0] >= 0)
        return;
    // Non-blocking both ways: the handler must never block, nor take() when
    // nothing waits; close-on-exec so a child never writes into it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_socket) != 0) {
        g_socket[0] = g_socket[1] = -1;
        return;
    }
    m_watching = true;
    m_handling = setHandler(m_signals, onSignal);
    if (!m_handling) {
        restoreDefaults();
        m_watching = false;
    }
}

SignalWatcher::~SignalWatcher() {
    if (!m_watching)
        return;
    restoreDefaults();
    for (int& fd : g_socket) {
        ::close(fd);
        fd = -1;
    }
}

int SignalWatcher::fd() const { return m_watching ? g_socket[0] : -1; }

int SignalWatcher::take() {
    unsigned char number = 0;
    if (!m_watching || ::read(g_socket[0], &number, 1) != 1)
        return 0;
    return number;
}

void SignalWatcher::restoreDefaults() {
    if (!m_watching)
        return;
    setHandler(m_signals, SIG_DFL);
    m_handling = false;
}

} // namespace process
