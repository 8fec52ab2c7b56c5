#include "VazivServer.h"

#include "Constants.h"
#include "NamedMarker.h"
#include "SocketOwner.h"
#include "VazivLog.h"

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

constexpr const char* kMarker = tolvane::kVAzivMarker;
constexpr const char* kBlankLine = "\r\n\r\n";
constexpr std::size_t kMaxRequest = 16u << 20;
constexpr int kRequestWaitMs = 30000;
constexpr int kDrainMs = 2000;

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool endsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool writeAll(int fd, const std::string& data, int flags) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = flags >= 0 ? ::send(fd, data.data() + done, data.size() - done, flags)
                                     : ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads and drops what the client still sends, until it closes or the time
// runs out (timeoutMs < 0: no limit). Closing with unread bytes would reset
// the connection and could cost the client the end of its answer.
void drain(int fd, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : msLeft(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
    }
}

std::string requestKind(const std::string& request) {
    const std::size_t end = request.find_first_of(" \r\n");
    return request.substr(0, end);
}

} // namespace

VazivServer::VazivServer(VazivOptions options) : m_options(std::move(options)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wakeRead = fds[0];
        m_wakeWrite = fds[1];
    }
}

VazivServer::~VazivServer() {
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
    if (options.replySize >= 0) {
        std::string text(static_cast<std::size_t>(options.replySize), '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        return text;
    }
    const std::string kind = requestKind(request);
    if (kind == "LIST") {
        if (options.scripts.empty())
            return "404 Not Found\r\n";
        std::string out;
        for (const std::string& s : options.scripts)
            out += "ETag: " + s + "\r\n";
        return out + "Connection: close\r\n";
    }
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
    std::string why;
    switch (holder.tryAcquire(kMarker, &why)) {
    case marker::Acquired::Held: break;
    case marker::Acquired::Busy:
        std::fprintf(stderr, "vaziv-sim: the marker %s (%s) is held by another process; is VAziv already running?\n",
                     kMarker, marker::markerPath(kMarker).c_str());
        return MarkerHeld;
    case marker::Acquired::Unavailable:
        if (holder.otherUser() >= 0) {
            std::fprintf(stderr, "vaziv-sim: the marker %s is held by another user (uid %ld): %s\n", kMarker,
                         holder.otherUser(), why.c_str());
            return OtherUser;
        }
        std::fprintf(stderr, "vaziv-sim: cannot take the marker %s: %s\n", kMarker, why.c_str());
        return Failed;
    }
    if (!m_options.logPath.empty()) {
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

    const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        std::fprintf(stderr, "vaziv-sim: cannot create a socket: %s\n", std::strerror(errno));
        return Failed;
    }
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(m_options.port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listenFd, 64) != 0) {
        const int error = errno;
        ::close(listenFd);
        if (error == EADDRINUSE) {
            // Clients send only to a listener of the user's; another user's
            // is worth naming.
            const uid_t user = ::geteuid();
            const sockowner::Answer owner = sockowner::SocketOwners().ofListener(at, user);
            if (owner.listener.found && owner.listener.uid != user) {
                std::fprintf(stderr, "vaziv-sim: port %d on 127.0.0.1 is held by another user (uid %u)\n",
                             m_options.port, unsigned(owner.listener.uid));
                return OtherUser;
            }
            std::fprintf(stderr, "vaziv-sim: port %d on 127.0.0.1 is already in use\n", m_options.port);
            return PortInUse;
        }
        std::fprintf(stderr, "vaziv-sim: cannot listen on 127.0.0.1:%d: %s\n", m_options.port, std::strerror(error));
        return Failed;
    }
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
            drain(fd, kDrainMs);
        } else if (pause(m_options.slowMs)) {
            writeAll(fd, replyFor(request, m_options), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            drain(fd, kDrainMs);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ::close(fd);
        c.fd = -1;
    }
    c.done = true;
}

std::string VazivServer::readRequest(int fd) {
    std::string data;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    char buf[65536];
    for (;;) {
        int waitMs = msLeft(deadline);
        if (data.find(kBlankLine) != std::string::npos)
            waitMs = endsWith(data, kBlankLine) ? 0 : kQuietMs;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, waitMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return data;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return data;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() >= kMaxRequest)
            return data;
    }
}

void VazivServer::logRequest(const std::string& request) {
    if (m_logFd < 0)
        return;
    std::lock_guard<std::mutex> lock(m_logMutex);
    const std::string record = VazivLog::format(++m_logged, request);
    if (!writeAll(m_logFd, record, -1))
        std::fprintf(stderr, "vaziv-sim: cannot write the log: %s\n", std::strerror(errno));
}

bool VazivServer::pause(int ms) {
    if (ms <= 0)
        return !m_stopping;
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_stopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
}

} // namespace vaziv
