/*
 * A scripted TCP server on 127.0.0.1. start binds, makes a pipe used only to stop, and runs
 * acceptLoop on its own thread, which hands each connection to a worker thread running serve.
 * serve acts as the script's action says and hands the bytes the client sent to finish. Every wait
 * on a socket also polls the pipe's read end, so the one byte stop writes wakes the accept loop,
 * the readers and the pauses together; stop then joins every thread. m_mutex guards m_requests and
 * m_probeSequence, and m_changed wakes the waiting test whenever a connection finishes.
 */
#include "LoopbackServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zevatest {

namespace {

// Only the tail is checked. If bytes after the blank line arrive in the same recv, the request
// does not end this way and reading goes on.
bool endsWithBlankLine(const std::string& s) {
    return s.size() >= 4 && s.compare(s.size() - 4, 4, "\r\n\r\n") == 0;
}

} // namespace

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::start(ServerScript script, int port) {
    m_script = std::move(script);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = std::strerror(errno);
        return false;
    }
    m_stopRead = fds[0];
    m_stopWrite = fds[1];
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listening socket before listen, so the accepted connections start with the small
    // buffer.
    if (m_script.smallReceiveBuffer) {
        const int size = 4096;
        ::setsockopt(m_listenFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(m_listenFd, 64) != 0) {
        // The descriptors opened so far stay set and are closed by stop or the destructor.
        m_error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void LoopbackServer::stop() {
    if (m_stopWrite >= 0) {
        const char c = 's';
        [[maybe_unused]] ssize_t n = ::write(m_stopWrite, &c, 1);
    }
    // The accept thread is joined before the workers because it alone appends to m_workers.
    // Joining the workers first could race with a new emplace_back.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    for (std::thread& t : m_workers)
        t.join();
    m_workers.clear();
    for (int* fd : {&m_listenFd, &m_stopRead, &m_stopWrite}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void LoopbackServer::acceptLoop() {
    int sequence = 0;
    for (;;) {
        pollfd p[2] = {{m_stopRead, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        // The stop byte is never read, so once written, every later poll on m_stopRead returns at
        // once and each loop ends.
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[0].revents)
            return;
        if (!p[1].revents)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_accepted;
        }
        // sequence counts accepted connections from 0, so the probe's sequence is the number
        // accepted before it. For example, two earlier calls give the probe sequence 2. The worker
        // takes fd by value and closes it.
        m_workers.emplace_back([this, fd, sequence] { serve(fd, sequence); });
        ++sequence;
    }
}

// Waits ms unless the server stops first; false when it stops.
bool LoopbackServer::pauseMs(int ms) {
    pollfd p{m_stopRead, POLLIN, 0};
    // poll returns 0 when the time runs out and 1 when the stop byte is waiting.
    return ::poll(&p, 1, ms) == 0;
}

std::string LoopbackServer::readRequest(int fd) {
    std::string data;
    char buf[65536];
    while (!endsWithBlankLine(data)) {
        pollfd p[2] = {{m_stopRead, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        if (p[0].revents)
            break;
        if (!p[1].revents)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

void LoopbackServer::readUntilClosed(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        pollfd p[2] = {{m_stopRead, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[0].revents)
            return;
        if (!p[1].revents)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

void LoopbackServer::serve(int fd, int sequence) {
    using A = ServerScript::Action;
    std::string got;
    switch (m_script.action) {
    case A::CloseAtOnce:
        break;
    // The connection stays open and unread until stop.
    case A::NeverRead: {
        pollfd p{m_stopRead, POLLIN, 0};
        ::poll(&p, 1, -1);
        break;
    }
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
        got = readRequest(fd);
        readUntilClosed(fd, got);
        break;
    case A::Reply:
    case A::Echo: {
        got = readRequest(fd);
        // The probe gets no reply; the close below ends the probing client's read.
        if (got == kProbe)
            break;
        std::vector<std::string> chunks = m_script.action == A::Echo ? std::vector<std::string>{got} : m_script.chunks;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            // The gap falls only between chunks: three chunks with gapMs 200 wait twice. A stop
            // during a pause sends nothing more.
            if (i > 0 && m_script.gapMs > 0 && !pauseMs(m_script.gapMs))
                break;
            ::send(fd, chunks[i].data(), chunks[i].size(), MSG_NOSIGNAL);
        }
        // Half-close, then keep reading: whatever else the client sends is
        // part of what it sent, and the close never turns into a reset.
        ::shutdown(fd, SHUT_WR);
        readUntilClosed(fd, got);
        break;
    }
    }
    ::close(fd);
    // The socket is closed before the test is told, so the client has already seen the end.
    finish(sequence, std::move(got));
}

void LoopbackServer::finish(int sequence, std::string bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The probe's bytes never count as a request.
    if (bytes == kProbe)
        m_probeSequence = sequence;
    else
        m_requests.push_back(std::move(bytes));
    m_changed.notify_all();
}

std::vector<std::string> LoopbackServer::waitForRequests(std::size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // On a time-out it returns whatever is recorded, which may be fewer than n.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
    return m_requests;
}

int LoopbackServer::connectionsBeforeProbe() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reset first, so the wait below ends only on this probe's finish.
        m_probeSequence = -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&to), &len);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    ::send(fd, kProbe, std::strlen(kProbe), MSG_NOSIGNAL);
    char buf[16];
    // Drains until the server closes, then waits up to 10 seconds for finish. It returns -1 if the
    // wait runs out.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_probeSequence >= 0; });
    return m_probeSequence;
}

} // namespace zevatest
