#include "ZevaServing.h"

#include "Constants.h"
#include "NamedMarker.h"
#include "SocketOwner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zevaserve {

namespace {

constexpr const char* kBlankLine = "\r\n\r\n";

bool endsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

} // namespace

int takeMarker(const char* program, marker::Holder& holder) {
    const char* name = tolvane::kVAzivMarker;
    std::string why;
    switch (holder.tryAcquire(name, &why)) {
    case marker::Acquired::Held: return Ok;
    case marker::Acquired::Busy:
        std::fprintf(stderr, "%s: the marker %s (%s) is held by another process; is VAziv already running?\n", program,
                     name, marker::markerPath(name).c_str());
        return MarkerHeld;
    case marker::Acquired::Unavailable: break;
    }
    // An otherUser() of 0 or more is printed as the uid holding the marker; below 0, only the
    // reason text in why is reported.
    if (holder.otherUser() >= 0) {
        std::fprintf(stderr, "%s: the marker %s is held by another user (uid %ld): %s\n", program, name,
                     holder.otherUser(), why.c_str());
        return OtherUser;
    }
    std::fprintf(stderr, "%s: cannot take the marker %s: %s\n", program, name, why.c_str());
    return Failed;
}

int listenLoopback(const char* program, int port, int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot create a socket: %s\n", program, std::strerror(errno));
        return Failed;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 64) == 0)
        return Ok;
    const int error = errno;
    ::close(fd);
    fd = -1;
    if (error == EADDRINUSE) {
        // Clients send only to a listener of the user's; another user's is
        // worth naming.
        const uid_t user = ::geteuid();
        // The owner is asked only on EADDRINUSE. A listener that is found and not owned by this
        // effective uid gives OtherUser; anything else, including no answer, gives PortInUse.
        const sockowner::Answer owner = sockowner::SocketOwners().ofListener(at, user);
        if (owner.listener.found && owner.listener.uid != user) {
            std::fprintf(stderr, "%s: port %d on 127.0.0.1 is held by another user (uid %u)\n", program, port,
                         unsigned(owner.listener.uid));
            return OtherUser;
        }
        std::fprintf(stderr, "%s: port %d on 127.0.0.1 is already in use\n", program, port);
        return PortInUse;
    }
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d: %s\n", program, port, std::strerror(error));
    return Failed;
}

void RequestGatherer::append(const char* data, std::size_t size) {
    // This is the space left below m_max, or 0 when already at the cap, so the append never grows
    // the text past m_max.
    const std::size_t room = m_max > m_text.size() ? m_max - m_text.size() : 0;
    // The empty line may straddle two chunks: look from just before the new bytes.
    const std::size_t from = m_text.size() >= 3 ? m_text.size() - 3 : 0;
    m_text.append(data, size < room ? size : room);
    if (!m_blankLineSeen)
        m_blankLineSeen = m_text.find(kBlankLine, from) != std::string::npos;
}

int RequestGatherer::quietWaitMs() const {
    if (!m_blankLineSeen)
        return -1;
    // Text ending exactly in CR LF CR LF is complete now; bytes after the empty line mean waiting
    // kQuietMs for more.
    return endsWith(m_text, kBlankLine) ? 0 : kQuietMs;
}

// With no space, CR or LF present, find_first_of gives npos and the whole request is returned.
std::string requestKind(const std::string& request) { return request.substr(0, request.find_first_of(" \r\n")); }

std::string headerValue(const std::string& request, const std::string& name, bool* found) {
    std::size_t at = 0;
    while (at < request.size()) {
        std::size_t eol = request.find("\r\n", at);
        if (eol == std::string::npos)
            eol = request.size();
        if (eol == at)
            break; // the empty line ends the headers
        // The length check keeps the colon's index inside this line. The match is case-sensitive
        // and needs the colon right after the name, so a longer header sharing the prefix does not
        // match.
        if (eol - at > name.size() && request.compare(at, name.size(), name) == 0 && request[at + name.size()] == ':') {
            std::size_t v = at + name.size() + 1;
            // Only one space after the colon is skipped; any further blanks stay in the value.
            if (v < eol && request[v] == ' ')
                ++v;
            if (found)
                *found = true;
            return request.substr(v, eol - v);
        }
        at = eol + 2;
    }
    if (found)
        *found = false;
    return {};
}

std::string listReply(const std::vector<std::string>& scripts) {
    if (scripts.empty())
        return "404 Not Found\r\n";
    std::string out;
    // For {"E1,S1"} the answer is "ETag: E1,S1" CR LF, then "Connection: close" CR LF.
    for (const std::string& s : scripts)
        out += "ETag: " + s + "\r\n";
    return out + "Connection: close\r\n";
}

namespace {

// Calls put(bytes, size) until all of data is out; put returns what send or
// write returned.
template <typename Put>
bool putAll(const std::string& data, Put put) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = put(data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 made no progress; turning it into a failure with errno EIO keeps the loop
        // from spinning for ever.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool sendAll(int fd, const std::string& data, int flags) {
    // With MSG_DONTWAIT, a full socket buffer gives EAGAIN, which ends the send as a failure
    // instead of a wait.
    return putAll(data, [&](const char* bytes, std::size_t size) { return ::send(fd, bytes, size, flags); });
}

bool writeAll(int fd, const std::string& data) {
    return putAll(data, [&](const char* bytes, std::size_t size) { return ::write(fd, bytes, size); });
}

int msLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The difference is negative once the deadline has passed; clamping keeps poll from receiving
    // -1, which would mean no limit.
    return left > 0 ? static_cast<int>(left) : 0;
}

void drain(int fd, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : msLeft(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        // 0 means the time ran out and a negative value is an error other than EINTR; both end the
        // draining.
        if (rc <= 0)
            return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
    }
}

} // namespace zevaserve
