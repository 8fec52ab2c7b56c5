#include "ZevaExchange.h"

#include "NamedMarker.h"

#include <chrono>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeva {

namespace {

class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }
    void shutdownBoth() { ::shutdown(m_fd, SHUT_RDWR); }

private:
    int m_fd;
};

enum class Wait { Ready, TimedOut, Failed };

// Waits until fd is ready for events, an error or hang-up counting as ready
// (the next call on the socket reports it).
Wait waitFor(int fd, short events, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (rc > 0)
            return Wait::Ready;
        if (rc == 0)
            return Wait::TimedOut;
        if (errno != EINTR)
            return Wait::Failed;
    }
}

bool lookUp(const std::string& host, in_addr& out) {
    out.s_addr = ::inet_addr(host.c_str());
    if (out.s_addr != INADDR_NONE)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

enum class Step { Done, Failed, TimedOut };

Step connectTo(int fd, const in_addr& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ZevaExchange::kPort);
    to.sin_addr = address;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        return Step::Done;
    // EINTR leaves a non-blocking connect running, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR)
        return Step::Failed;
    switch (waitFor(fd, POLLOUT, ZevaExchange::kConnectTimeoutMs)) {
    case Wait::TimedOut:
        return Step::TimedOut;
    case Wait::Failed:
        return Step::Failed;
    case Wait::Ready:
        break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
        return Step::Failed;
    return Step::Done;
}

Step sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Step::Failed;
        switch (waitFor(fd, POLLOUT, ZevaExchange::kStallTimeoutMs)) {
        case Wait::TimedOut:
            return Step::TimedOut;
        case Wait::Failed:
            return Step::Failed;
        case Wait::Ready:
            break;
        }
    }
    return Step::Done;
}

// Reads until the server closes. A receive error ends the reply like a close.
Step receiveAll(int fd, ReplyText& reply) {
    char chunk[ZevaExchange::kChunkBytes];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            reply.appendChunk(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return Step::Done;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Step::Done;
        switch (waitFor(fd, POLLIN, ZevaExchange::kStallTimeoutMs)) {
        case Wait::TimedOut:
            return Step::TimedOut;
        case Wait::Failed:
            return Step::Done;
        case Wait::Ready:
            break;
        }
    }
}

} // namespace

bool ZevaExchange::isLocalHost(const char* host) {
    return !host || !*host || std::strcmp(host, "127.0.0.1") == 0 || std::strcmp(host, "localhost") == 0;
}

bool ZevaExchange::vazivAlive() { return marker::exists(kVazivMarker); }

void ZevaExchange::run(const char* host, std::string request, ReplyText& reply) {
    if (isLocalHost(host) && !vazivAlive()) {
        reply.replace(kNotAlive);
        return;
    }
    const std::string name = (host && *host) ? host : kDefaultHost;

    // Non-blocking, so that every wait below is bounded by a time-out.
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
        reply.replace(kInvalidSocket);
        return;
    }
    in_addr address{};
    if (!lookUp(name, address)) {
        reply.replace(kDnsFailure);
        return;
    }
    switch (connectTo(socket.fd(), address)) {
    case Step::Failed:
        reply.replace(kConnectFailure);
        return;
    case Step::TimedOut:
        reply.replace(kTimeout);
        return;
    case Step::Done:
        break;
    }
    request += "\r\n\r\n";
    switch (sendAll(socket.fd(), request)) {
    case Step::Failed:
        reply.replace(kTransmitFailure);
        socket.shutdownBoth();
        return;
    case Step::TimedOut:
        reply.replace(kTimeout);
        return;
    case Step::Done:
        break;
    }
    if (receiveAll(socket.fd(), reply) == Step::TimedOut) {
        reply.replace(kTimeout);
        return;
    }
    socket.shutdownBoth();
}

} // namespace zeva
