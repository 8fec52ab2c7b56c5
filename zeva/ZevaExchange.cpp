#include "ZevaExchange.h"

#include "NamedMarker.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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

bool setTimeout(int fd, int option, int ms) {
    const timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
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

// The socket stays blocking, with time-outs that bound every wait: the send
// time-out bounds the connect, the receive time-out each receive, which
// returns as soon as any byte is there. That costs fewer system calls than a
// poll before each call. Sends do not wait inside the call (a blocking send
// would sit out its whole time-out even after moving some bytes); they poll
// only when the socket buffer is full.
Step connectTo(int fd, const in_addr& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ZevaExchange::kPort);
    to.sin_addr = address;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        return Step::Done;
    if (errno == EINPROGRESS) // the send time-out ran out first
        return Step::TimedOut;
    if (errno != EINTR)
        return Step::Failed;
    // An interrupted connect goes on in the background; wait for its end.
    pollfd p{fd, POLLOUT, 0};
    int rc;
    while ((rc = ::poll(&p, 1, ZevaExchange::kConnectTimeoutMs)) < 0 && errno == EINTR) {
    }
    if (rc == 0)
        return Step::TimedOut;
    // A failed connect reports an error or a hang-up along with POLLOUT.
    return (rc < 0 || (p.revents & (POLLERR | POLLHUP))) ? Step::Failed : Step::Done;
}

Step sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Step::Failed;
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, ZevaExchange::kStallTimeoutMs);
        if (rc == 0)
            return Step::TimedOut;
        if (rc < 0 && errno != EINTR)
            return Step::Failed;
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
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? Step::TimedOut : Step::Done;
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

    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // On Linux the send time-out also bounds a blocking connect. Without its
    // time-outs a silent server would hold the caller for ever, so a socket
    // that refuses them is as good as none.
    if (socket.fd() < 0 || !setTimeout(socket.fd(), SO_SNDTIMEO, kConnectTimeoutMs) ||
        !setTimeout(socket.fd(), SO_RCVTIMEO, kStallTimeoutMs)) {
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
    request.append("\r\n\r\n", 4);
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
