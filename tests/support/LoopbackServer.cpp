/*
 * Runs a scripted TCP server on a loopback address for tests and benchmarks. An accept thread
 * takes each connection and copies the current script under the mutex. It serves the connection on
 * its own worker thread, or inline with oneAtATime. serve() reads, answers and half-closes as the
 * script's action says, then hands the bytes to finish(), which files them in accept order. A pipe
 * is the stop signal: every poll also watches its read end, so one byte written by stop() wakes
 * every waiting thread. m_mutex and m_changed guard the counters and let callers wait with
 * time-outs.
 */
#include "LoopbackServer.h"

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::test {

namespace {

// True when the bytes end in CRLF CRLF, the blank line that closes a request's header.
bool endsWithBlankLine(const std::string& s) { return s.size() >= 4 && s.compare(s.size() - 4, 4, "\r\n\r\n") == 0; }

// address:port as a socket address; false when address is no IP address.
bool socketAddress(const std::string& address, int port, sockaddr_storage& at, socklen_t& length) {
    at = {};
    const auto wirePort = htons(static_cast<std::uint16_t>(port));
    if (address.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = wirePort;
        length = sizeof v6;
        return ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(at);
    v4.sin_family = AF_INET;
    v4.sin_port = wirePort;
    length = sizeof v4;
    return ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1;
}

// Reads the port back in host byte order for either family; after getsockname this turns port 0
// into the port the kernel chose.
int portOf(const sockaddr_storage& at) {
    return ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(at).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(at).sin_port);
}

} // namespace

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::start(ServerScript script, int port, const std::string& address) {
    m_script = std::move(script);
    // Prefix for error messages, with IPv6 in brackets: "::1" with port 80 reads "[::1]:80".
    const std::string where = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":";
    sockaddr_storage at;
    socklen_t length;
    if (!socketAddress(address, port, at, length)) {
        m_error = address + ": not an IP address";
        return false;
    }
    // The stop pipe: its read end is never read, so once stop() writes a byte it stays readable
    // and every later poll on it returns at once.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = std::strerror(errno);
        return false;
    }
    m_stopRead = fds[0];
    m_stopWrite = fds[1];
    m_listenFd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Earlier exchanges may leave the port in TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listening socket before listen(), so the connections it accepts start with the
    // small buffer.
    if (m_script.smallReceiveBuffer) {
        const int size = 4096;
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // A backlog of 0 lets the filler connection below take the only place in the queue.
    const bool fullBacklog = m_script.action == ServerScript::Action::FullBacklog;
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
        ::listen(m_listenFd, fullBacklog ? 0 : 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        m_error = where + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    // Known only after getsockname, which resolves port 0.
    m_port = portOf(at);
    if (fullBacklog) {
        // One connection that is never accepted fills a queue of length 0;
        // the kernel drops any later attempt, which then waits unanswered.
        m_fillerFd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(m_fillerFd, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
            m_error = std::string("filling the accept queue: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    // No accept thread: connections stay queued until take() accepts them.
    if (m_script.action == ServerScript::Action::Queue)
        return true;
    // The thread uses this; the destructor's stop() joins it before the members go.
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// m_stopping is set under the lock so waitForRelease() returns false. The pipe byte then wakes
// every poll. The accept thread is joined before the workers because it is the one that adds
// workers. Descriptors are closed only after all joins, so no thread polls a closed one.
void LoopbackServer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
    }
    if (m_stopWrite >= 0) {
        const char c = 's';
        [[maybe_unused]] ssize_t n = ::write(m_stopWrite, &c, 1);
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    for (Worker& w : m_workers)
        w.thread.join();
    m_workers.clear();
    // Resetting each descriptor to -1 makes a second stop(), as from the destructor, only close
    // what is still open.
    for (int* fd : {&m_fillerFd, &m_listenFd, &m_stopRead, &m_stopWrite}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void LoopbackServer::setScript(ServerScript script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = std::move(script);
}

void LoopbackServer::release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

bool LoopbackServer::listen(int port, const std::string& address) {
    ServerScript queue;
    queue.action = ServerScript::Action::Queue;
    return start(std::move(queue), port, address);
}

// Returns -1 on time-out, or when stop() has been signalled even if a connection also waits; a
// timeout of 0 only checks.
int LoopbackServer::take(int timeoutMs) {
    if (m_listenFd < 0)
        return -1;
    pollfd p[2] = {{m_stopRead, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
    if (::poll(p, 2, timeoutMs) <= 0 || p[0].revents || !p[1].revents)
        return -1;
    return ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

void LoopbackServer::acceptLoop() {
    // Each accepted connection gets the next number; finish() uses it to keep requests in accept
    // order.
    int sequence = 0;
    while (readable(m_listenFd)) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ServerScript script;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            script = m_script;
        }
        // Served on this thread: the next accept waits until this connection is done.
        if (script.oneAtATime) {
            serve(fd, sequence++, script);
            continue;
        }
        // Workers live in a std::list, so the reference w taken by the thread stays valid while
        // finished neighbours are erased.
        joinFinishedWorkers();
        Worker& w = m_workers.emplace_back();
        w.thread = std::thread([this, fd, sequence, script = std::move(script), &w] {
            serve(fd, sequence, script);
            std::lock_guard<std::mutex> lock(m_mutex);
            w.done = true;
        });
        ++sequence;
    }
}

// A long run makes many thousand connections; the threads that served them
// are joined as it goes, not all at the end.
void LoopbackServer::joinFinishedWorkers() {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        bool done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            done = it->done;
        }
        if (!done) {
            ++it;
            continue;
        }
        it->thread.join();
        it = m_workers.erase(it);
    }
}

// Waits until fd has something to read (or its end); false when the server
// stops first.
bool LoopbackServer::readable(int fd) {
    // The stop pipe is checked first, so stopping wins over pending data; an interrupted poll just
    // loops.
    for (;;) {
        pollfd p[2] = {{m_stopRead, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return false;
        if (p[0].revents)
            return false;
        if (p[1].revents)
            return true;
    }
}

// Waits ms (-1: for ever) unless the server stops first; false when it stops.
bool LoopbackServer::pauseMs(int ms) {
    // poll returns 0 on time-out (true) and 1 once the stop byte is there (false); -1 waits until
    // stop.
    pollfd p{m_stopRead, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

// False when the server stops first.
bool LoopbackServer::waitForRelease() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_released || m_stopping; });
    return m_released;
}

// Appends what the client sends until it closes, or with untilBlankLine
// until what came ends in a blank line, or until the server stops.
void LoopbackServer::read(int fd, std::string& into, bool untilBlankLine) {
    // recv returning 0 or less means the client closed or the read failed; readable() turns false
    // once the server stops.
    char buf[65536];
    while (!(untilBlankLine && endsWithBlankLine(into)) && readable(fd)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

void LoopbackServer::serve(int fd, int sequence, const ServerScript& script) {
    using A = ServerScript::Action;
    std::string got;
    switch (script.action) {
    // These leave got empty and go straight to close; an empty request is still recorded unless
    // countOnly.
    case A::CloseAtOnce:
    case A::FullBacklog:
    case A::Queue: break;
    // Holds the connection unread until the server stops.
    case A::NeverRead: pauseMs(-1); break;
    case A::CloseMidRequest: {
        char buf[100];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            got.assign(buf, static_cast<std::size_t>(n));
        // Finish first, then drop the unread rest: the client sees the end of
        // the stream and then the reset, the order in which a careless send
        // raises SIGPIPE.
        ::shutdown(fd, SHUT_WR);
        break;
    }
    case A::Silent:
        // The arrival is counted once the header is in, then reading goes on until the client
        // closes.
        read(fd, got, true);
        arrived();
        read(fd, got, false);
        break;
    case A::Reply:
    case A::Echo:
    case A::Trickle: {
        read(fd, got, true);
        // A probe is closed unanswered and not counted as an arrival; finish() records its place
        // instead.
        if (got == kProbe)
            break;
        arrived();
        if (script.held && !waitForRelease())
            break;
        // Trickle splits the chunks into single bytes: {"ab","c"} becomes "a", "b", "c".
        std::vector<std::string> sends = script.chunks;
        if (script.action == A::Echo) {
            sends = {got};
        } else if (script.action == A::Trickle) {
            sends.clear();
            for (const std::string& chunk : script.chunks)
                for (char c : chunk)
                    sends.emplace_back(1, c);
        }
        for (std::size_t i = 0; i < sends.size(); ++i) {
            // The gap comes only between sends, not before the first; a stop during a gap ends the
            // sending.
            if (i > 0 && script.gapMs > 0 && !pauseMs(script.gapMs))
                break;
            ::send(fd, sends[i].data(), sends[i].size(), MSG_NOSIGNAL);
        }
        // Half-close, then keep reading: whatever else the client sends is
        // part of what it sent, and the close never turns into a reset.
        ::shutdown(fd, SHUT_WR);
        read(fd, got, false);
        break;
    }
    }
    ::close(fd);
    // Recorded after the close, so by the time a waiter sees the bytes the client has seen the end
    // of the stream.
    finish(sequence, std::move(got), script.countOnly);
}

void LoopbackServer::arrived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_arrivals;
    m_changed.notify_all();
}

void LoopbackServer::finish(int sequence, std::string bytes, bool countOnly) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bytes == kProbe) {
        // Earlier probes were accepted too; they are not the callers'.
        m_probeSequence = sequence - m_probes;
        ++m_probes;
    } else if (!countOnly) {
        // Inserting at the upper bound keeps both vectors sorted by sequence: with {0,2} recorded,
        // sequence 1 goes in at index 1.
        const auto at = std::upper_bound(m_requestSequences.begin(), m_requestSequences.end(), sequence);
        m_requests.insert(m_requests.begin() + (at - m_requestSequences.begin()), std::move(bytes));
        m_requestSequences.insert(at, sequence);
    }
    m_changed.notify_all();
}

std::vector<std::string> LoopbackServer::waitForRequests(std::size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // After the time-out this returns whatever has come, possibly fewer than n.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
    return m_requests;
}

int LoopbackServer::waitForArrivals(int n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_arrivals >= n; });
    return m_arrivals;
}

int LoopbackServer::arrivals() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrivals;
}

int LoopbackServer::connectionsBeforeProbe() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared so the result of an earlier probe is not returned.
        m_probeSequence = -1;
    }
    sockaddr_storage to{};
    socklen_t len = sizeof to;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&to), &len);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
        ::close(fd);
        return -1;
    }
    ::send(fd, kProbe, std::strlen(kProbe), MSG_NOSIGNAL);
    char buf[16];
    // Drains until the server closes. finish() still runs after that close, hence the wait below,
    // which returns -1 if it never comes.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {}
    ::close(fd);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_probeSequence >= 0; });
    return m_probeSequence;
}

std::string alphabetText(std::size_t size, char first) {
    // Letters repeat every 26 bytes: size 28 from 'A' gives "A…Z" then "AB".
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(first + i % 26);
    return s;
}

} // namespace tolvane::test
