/*
 * Serves ZEVA requests on loopback for vaziv-sim. run takes the marker, opens the log, and then
 * either just waits or listens and enters serve. serve's poll loop watches a wake pipe written by
 * stop, the caller's stop descriptor and the listening socket. Each accepted connection gets a
 * list entry and a thread running handle, which reads, logs and answers the request, then marks
 * itself done. Finished entries are reaped about every second; on stop, all sockets are shut down
 * and every thread is joined. m_mutex guards the list and each fd and also backs the condition
 * that wakes delayed answers.
 */
#include "VazivServer.h"

#include "NamedMarker.h"
#include "VazivLog.h"
#include "ZevaServing.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vaziv {

namespace {

constexpr std::size_t kMaxRequest = 16u << 20;
constexpr int kRequestWaitMs = 30000;
constexpr int kDrainMs = 2000;

using zevaserve::Clock;
using zevaserve::drain;
using zevaserve::msLeft;
using zevaserve::sendAll;
using zevaserve::writeAll;

} // namespace

VazivServer::VazivServer(VazivOptions options) : m_options(std::move(options)) {
    int fds[2];
    // The pipe is non-blocking so stop never blocks on a full pipe. run checks m_wakeRead before
    // anything else.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wakeRead = fds[0];
        m_wakeWrite = fds[1];
    }
}

VazivServer::~VazivServer() {
    // Every handler thread is joined before the pipe and log they may still use are closed.
    reapConnections(true);
    for (int fd : {m_wakeRead, m_wakeWrite, m_logFd})
        if (fd >= 0)
            ::close(fd);
}

void VazivServer::stop() {
    const char c = 's';
    [[maybe_unused]] const ssize_t n = ::write(m_wakeWrite, &c, 1);
}

std::string VazivServer::replyFor(const std::string& request, const VazivOptions& options) {
    // A fixed reply size overrides the request kind; with 28, the reply is the alphabet followed
    // by "ab".
    if (options.replySize >= 0) {
        std::string text(static_cast<std::size_t>(options.replySize), '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        return text;
    }
    const std::string kind = zevaserve::requestKind(request);
    if (kind == "LIST")
        return zevaserve::listReply(options.scripts);
    if (kind == "POST" || kind == "PROPERTY" || kind == "LOAD" || kind == "EXIT")
        return "200 OK\r\n";
    return "400 Bad Request\r\n";
}

int VazivServer::run(int stopFd) {
    m_stopFd = stopFd;
    if (m_wakeRead < 0) {
        std::fprintf(stderr, "vaziv-sim: cannot create a pipe: %s\n", std::strerror(errno));
        return Failed;
    }
    marker::Holder holder;
    if (const int status = zevaserve::takeMarker("vaziv-sim", holder); status != Ok)
        return status;
    if (!m_options.logPath.empty()) {
        // O_TRUNC empties the file at start, and O_APPEND puts every record write at its end.
        m_logFd = ::open(m_options.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (m_logFd < 0) {
            std::fprintf(stderr, "vaziv-sim: cannot open the log %s: %s\n", m_options.logPath.c_str(),
                         std::strerror(errno));
            return Failed;
        }
    }

    if (m_options.noListen) {
        std::printf("ready\n");
        std::fflush(stdout);
        // poll passes over a negative fd: without a stop socket, stop() alone.
        pollfd p[2] = {{m_wakeRead, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0 && errno == EINTR) {}
        return Ok;
    }

    int listenFd = -1;
    if (const int status = zevaserve::listenLoopback("vaziv-sim", m_options.port, listenFd); status != Ok)
        return status;
    std::printf("ready\n");
    std::fflush(stdout);
    std::fprintf(stderr, "vaziv-sim: serving ZEVA on 127.0.0.1:%d\n", m_options.port);
    serve(listenFd);
    ::close(listenFd);
    return Ok;
}

void VazivServer::serve(int listenFd) {
    for (;;) {
        pollfd p[3] = {{m_wakeRead, POLLIN, 0}, {m_stopFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        // The one-second timeout lets finished connections be reaped even when no client connects.
        const int rc = ::poll(p, 3, 1000);
        if (rc < 0 && errno != EINTR)
            break;
        if (p[0].revents || p[1].revents)
            break;
        reapConnections(false);
        if (rc <= 0 || !p[2].revents)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The lock keeps the shutdown loop and reapConnections from seeing a half-built entry.
        // List entries keep their address, so the thread may hold a reference to c.
        std::lock_guard<std::mutex> lock(m_mutex);
        Connection& c = m_connections.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, &c] { handle(c); });
    }
    m_stopping = true;
    m_stopped.notify_all();
    {
        // Wakes every handler blocked on its socket; each closes its own.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Handlers close and clear their fd under the same lock, so a closed and possibly reused
        // fd number is never shut down here.
        for (Connection& c : m_connections)
            if (c.fd >= 0)
                ::shutdown(c.fd, SHUT_RDWR);
    }
    reapConnections(true);
}

void VazivServer::reapConnections(bool all) {
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            auto next = std::next(it);
            if (all || it->done)
                finished.splice(finished.end(), m_connections, it);
            it = next;
        }
    }
    // Threads are joined outside the lock because a handler takes m_mutex to close its fd and in
    // pause; joining while holding it could block both sides.
    for (Connection& c : finished)
        if (c.thread.joinable())
            c.thread.join();
}

void VazivServer::handle(Connection& c) {
    const int fd = c.fd;
    const std::string request = readRequest(fd);
    if (!m_stopping) {
        logRequest(request);
        if (m_options.silent) {
            drain(fd, -1);
        } else if (m_options.closeEarly) {
            ::shutdown(fd, SHUT_WR);
            // Half-closing first and then draining for up to 2 s lets the client see end of stream
            // while its leftover bytes are still consumed, so closing does not reset the
            // connection.
            drain(fd, kDrainMs);
        } else if (pause(m_options.slowMs)) {
            // MSG_NOSIGNAL turns sending to a peer that has gone into an error instead of SIGPIPE.
            sendAll(fd, replyFor(request, m_options), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            drain(fd, kDrainMs);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ::close(fd);
        // Setting fd to -1 under the lock makes serve's shutdown loop skip it. done is set only
        // afterwards, so a thread is joined only once it no longer touches its entry.
        c.fd = -1;
    }
    c.done = true;
}

std::string VazivServer::readRequest(int fd) {
    zevaserve::RequestGatherer request(kMaxRequest);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    char buf[65536];
    for (;;) {
        const int quiet = request.quietWaitMs();
        pollfd p{fd, POLLIN, 0};
        // While the gatherer asks for a quiet wait, poll waits only that long and a timeout ends
        // the request. Otherwise it waits for whatever is left of the 30 s deadline.
        const int rc = ::poll(&p, 1, quiet >= 0 ? quiet : msLeft(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return request.text();
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 means the client half-closed, which also completes the request.
        if (n <= 0)
            return request.text();
        request.append(buf, static_cast<std::size_t>(n));
        if (request.full())
            return request.text();
    }
}

void VazivServer::logRequest(const std::string& request) {
    if (m_logFd < 0)
        return;
    // The lock serializes handlers, so each record is written whole and record numbers appear in
    // the file in increasing order.
    std::lock_guard<std::mutex> lock(m_logMutex);
    const std::string record = VazivLog::format(++m_logged, request);
    if (!writeAll(m_logFd, record))
        std::fprintf(stderr, "vaziv-sim: cannot write the log: %s\n", std::strerror(errno));
}

bool VazivServer::pause(int ms) {
    if (ms <= 0)
        return !m_stopping;
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns true once m_stopping turns true, so pause returns false and the answer is
    // skipped. If ms pass first, pause returns true and the answer is sent.
    return !m_stopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
}

} // namespace vaziv
