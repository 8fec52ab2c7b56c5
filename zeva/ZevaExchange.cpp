#include "ZevaExchange.h"

#include "Constants.h"
#include "NamedMarker.h"
#include "SocketOwner.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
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

bool setTimeoutUs(int fd, int option, std::int64_t us) {
    const timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool setTimeout(int fd, int option, int ms) { return setTimeoutUs(fd, option, std::int64_t(ms) * 1000); }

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

// The end of the whole exchange on the monotonic clock (read through the
// vDSO: no system call).
class Deadline {
public:
    explicit Deadline(int ms) : m_end(now() + std::int64_t(ms) * 1000) {}
    // Microseconds left; 0 or less once it has passed.
    std::int64_t leftUs() const { return m_end - now(); }
    // The wait for one step: the step's own time-out, or less near the end.
    int waitMs(int stepMs) const {
        const std::int64_t left = leftUs();
        if (left <= 0)
            return 0;
        return int(std::min<std::int64_t>(stepMs, (left + 999) / 1000));
    }

private:
    static std::int64_t now() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    std::int64_t m_end;
};

// The socket stays blocking, with time-outs that bound every wait: the send
// time-out bounds the connect, the receive time-out each receive, which
// returns as soon as any byte is there. That costs fewer system calls than a
// poll before each call. Sends do not wait inside the call (a blocking send
// would sit out its whole time-out even after moving some bytes); they poll
// only when the socket buffer is full.
Step connectTo(int fd, const in_addr& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(tolvane::kZevaPort);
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
    while ((rc = ::poll(&p, 1, ZevaExchange::kConnectTimeoutMs)) < 0 && errno == EINTR) {}
    if (rc == 0)
        return Step::TimedOut;
    // A failed connect reports an error or a hang-up along with POLLOUT.
    return (rc < 0 || (p.revents & (POLLERR | POLLHUP))) ? Step::Failed : Step::Done;
}

Step sendAll(int fd, const std::string& data, const Deadline& deadline) {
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
        const int waitMs = deadline.waitMs(ZevaExchange::kStallTimeoutMs);
        if (waitMs <= 0)
            return Step::TimedOut;
        pollfd p{fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, waitMs);
        if (rc == 0)
            return Step::TimedOut;
        if (rc < 0 && errno != EINTR)
            return Step::Failed;
    }
    return Step::Done;
}

// Reads until the server closes. A receive error ends the reply like a close.
// Each receive waits at most the stall time-out (the socket's receive
// time-out); once less than that is left of the deadline, the time-out is cut
// to what is left, so a server that trickles bytes is cut off at the
// deadline. A fast exchange never gets there and pays no extra system call.
Step receiveAll(int fd, ReplyText& reply, const Deadline& deadline) {
    char chunk[ZevaExchange::kChunkBytes];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            reply.appendChunk(chunk, static_cast<std::size_t>(n));
            const std::int64_t left = deadline.leftUs();
            if (left <= 0)
                return Step::TimedOut;
            if (left < std::int64_t(ZevaExchange::kStallTimeoutMs) * 1000 && !setTimeoutUs(fd, SO_RCVTIMEO, left))
                return Step::TimedOut;
            continue;
        }
        if (n == 0)
            return Step::Done;
        if (errno == EINTR) {
            if (deadline.leftUs() <= 0)
                return Step::TimedOut;
            continue;
        }
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? Step::TimedOut : Step::Done;
    }
}

// Whether the connection reaches a server of the user's, asked after the
// connect (a listener that another user binds between a check and the
// connect would get the connection) and before any byte goes out. What is
// judged is the peer the socket actually reached: 0.0.0.0 and the
// machine's own addresses reach local listeners as 127.0.0.1 does. On this
// machine the listener must be the user's, and so must the process that
// accepted this very connection, if one has; where no source can say, or
// the peer cannot be read, the answer is no. Another machine's owner cannot
// be known: not checked.
bool reachesUsersServer(int fd) {
    sockaddr_in server{};
    socklen_t length = sizeof server;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &length) != 0 || server.sin_family != AF_INET)
        return false;
    if (!sockowner::reachesThisMachine(server.sin_addr))
        return true;
    // One per library; it keeps its netlink socket between calls.
    static sockowner::SocketOwners owners;
    static const uid_t user = ::geteuid();
    return owners.ofConnectedSocket(fd, server, user) == sockowner::Verdict::Ours;
}

} // namespace

bool ZevaExchange::isLocalHost(const char* host) {
    return !host || !*host || std::strcmp(host, "127.0.0.1") == 0 || std::strcmp(host, "localhost") == 0;
}

bool ZevaExchange::vazivAlive() {
    // One per library: it keeps VAziv's marker file open between calls, so
    // the test before each exchange costs one system call while VAziv runs.
    static marker::Tester tester;
    return tester.exists(tolvane::kVAzivMarker);
}

void ZevaExchange::run(const char* host, std::string request, ReplyText& reply) {
    if (isLocalHost(host) && !vazivAlive()) {
        reply.replace(kNotAlive);
        return;
    }
    const std::string name = (host && *host) ? host : kDefaultHost;
    const Deadline deadline(kDeadlineMs);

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
    // The owner check runs between the connect and the first byte. The
    // handshake completes at the connect, so the server takes the
    // connection on its own core while the check runs here; holding back
    // its last step (TCP_DEFER_ACCEPT) put that work after the check
    // instead, and measured slower.
    switch (connectTo(socket.fd(), address)) {
    case Step::Failed: reply.replace(kConnectFailure); return;
    case Step::TimedOut: reply.replace(kTimeout); return;
    case Step::Done: break;
    }
    if (!reachesUsersServer(socket.fd())) {
        reply.replace(kNotOwned);
        return;
    }
    request.append("\r\n\r\n", 4);
    switch (sendAll(socket.fd(), request, deadline)) {
    case Step::Failed:
        reply.replace(kTransmitFailure);
        socket.shutdownBoth();
        return;
    case Step::TimedOut: reply.replace(kTimeout); return;
    case Step::Done: break;
    }
    if (receiveAll(socket.fd(), reply, deadline) == Step::TimedOut) {
        reply.replace(kTimeout);
        return;
    }
    socket.shutdownBoth();
}

} // namespace zeva
