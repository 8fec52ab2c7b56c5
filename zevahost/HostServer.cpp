/*
 * Serves ZEVA requests on a loopback port from one poll loop. run takes the marker, listens,
 * starts the scripts and calls serve; once serve returns, it closes every socket and stops the
 * scripts. serve rebuilds the poll set on each pass, then handles signals, script events,
 * connection reads and time limits, and last a single accept. A connection goes from Reading,
 * possibly through QuietWaiting, to finish, which answers through the static answer, and then
 * drains until its deadline.
 */
#include "HostServer.h"

#include "NamedMarker.h"
#include "SignalWatcher.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zevahost {

namespace {

using std::chrono::milliseconds;
using zevaserve::Clock;

constexpr const char* kBadRequest = "400 Bad Request\r\n";
constexpr const char* kNotFound = "404 Not Found\r\n";
constexpr const char* kOk = "200 OK\r\n";

// Accepts only a Message header beginning KTW2: or KTW:, strips that prefix and queues the rest as
// one newline-ended line: "KTW:hi" posts "hi\n". A request without the header, or with another
// prefix, gets 400.
std::string postAnswer(const std::string& request, ScriptSet& scripts) {
    bool hasMessage = false;
    std::string message = zevaserve::headerValue(request, "Message", &hasMessage);
    std::size_t skip = 0;
    if (message.compare(0, 5, "KTW2:") == 0)
        skip = 5;
    else if (message.compare(0, 4, "KTW:") == 0)
        skip = 4;
    if (!hasMessage || skip == 0)
        return kBadRequest;
    // One payload, one line: a bare CR or LF a client slipped in stays inside it.
    std::string line = message.substr(skip);
    for (char& ch : line)
        if (ch == '\r' || ch == '\n')
            ch = ' ';
    line += '\n';
    switch (scripts.post(zevaserve::headerValue(request, "TargetETag"), zevaserve::headerValue(request, "TargetScript"),
                         std::move(line))) {
    case ScriptSet::Posted::Queued: return kOk;
    case ScriptSet::Posted::Dropped: return "503 Service Unavailable\r\n";
    case ScriptSet::Posted::NoScript: break;
    }
    return kNotFound;
}

} // namespace

// Dispatches on the request's kind, and any kind without a branch gets 400. Each reply is a status
// line plus optional header-style lines, all ending in CRLF.
std::string HostServer::answer(const std::string& request, ScriptSet& scripts) {
    const std::string kind = zevaserve::requestKind(request);
    if (kind == "LIST")
        return zevaserve::listReply(scripts.list());
    if (kind == "POST")
        return postAnswer(request, scripts);
    if (kind == "LOAD") {
        std::string why;
        bool toClient = false;
        const std::string entry = scripts.load(zevaserve::headerValue(request, "Script"), why, &toClient);
        // toClient marks a failure whose reason may go to the client; other failures get a bare
        // 404.
        if (entry.empty() && toClient) {
            // A folder's name may hold a line break; the reason stays one line.
            std::replace_if(
                why.begin(), why.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
            return std::string(kNotFound) + "Reason: " + why + "\r\n";
        }
        if (entry.empty())
            return kNotFound;
        return std::string(kOk) + "ETag: " + entry + "\r\n";
    }
    // Only the user's own clients get this far (fromUser), as for every request.
    if (kind == "STATUS")
        return statusReply(scripts.status());
    if (kind == "EXIT")
        return scripts.endScript(zevaserve::headerValue(request, "TargetETag")) ? kOk : kNotFound;
    if (kind == "PROPERTY") {
        const std::string name = zevaserve::headerValue(request, "PropertyName");
        std::string value;
        if (!scripts.property(zevaserve::headerValue(request, "TargetETag"),
                              zevaserve::headerValue(request, "TargetScript"), name, value))
            return kNotFound;
        // PropertyName Foo with value bar answers "200 OK\r\nFoo: bar\r\n".
        return std::string(kOk) + name + ": " + value + "\r\n";
    }
    return kBadRequest;
}

// A failed marker or listen returns its own status before any script is started.
int HostServer::run(process::SignalWatcher& signals) {
    marker::Holder holder;
    if (const int status = zevaserve::takeMarker("zeva-host", holder); status != zevaserve::Ok)
        return status;
    int listenFd = -1;
    if (const int status = zevaserve::listenLoopback("zeva-host", m_port, listenFd); status != zevaserve::Ok)
        return status;
    m_scripts.startAll();
    std::printf("ready\n");
    std::fflush(stdout);
    std::fprintf(stderr, "zeva-host: serving ZEVA on 127.0.0.1:%d for the scripts in %s\n", m_port,
                 m_scripts.folder().c_str());
    serve(listenFd, signals);
    ::close(listenFd);
    for (Connection& c : m_connections)
        ::close(c.fd);
    m_connections.clear();
    // The wait callback sleeps up to ms on the signal descriptor, so an arriving signal such as
    // SIGCHLD cuts the wait short; all pending signals are taken so that old ones do not end the
    // next wait.
    m_scripts.stopAll([&](int ms) {
        pollfd p{signals.fd(), POLLIN, 0};
        if (::poll(&p, 1, ms) > 0)
            while (signals.take() != 0) {}
    });
    return zevaserve::Ok;
}

void HostServer::serve(int listenFd, process::SignalWatcher& signals) {
    using State = Connection::State;
    // Laid out as [0] signals, [1] listener, one entry per connection in list order, then the
    // scripts' entries from scriptsAt.
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({signals.fd(), POLLIN, 0});
        // At the cap, or out of descriptors, new clients wait in the listen
        // queue.
        const auto loopAt = Clock::now();
        // The connection cap and an accept pause both keep the listener out of this poll.
        const bool listening = m_connections.size() < kMaxConnections && m_acceptPause.watching(loopAt);
        // poll skips a negative fd, and the listener keeps index 1.
        fds.push_back({listening ? listenFd : -1, POLLIN, 0});
        const std::size_t connectionsBefore = m_connections.size();
        const std::uint64_t closedBefore = m_scripts.closedFds();
        // Negative means no limit, as for poll, and each later cap only lowers it. Example: tick
        // gives -1 and the pause has 250 ms left, so poll waits 250 ms.
        int waitMs = m_scripts.tick();
        if (const int pauseMs = m_acceptPause.msUntilWatching(loopAt); pauseMs >= 0)
            waitMs = waitMs < 0 ? pauseMs : std::min(waitMs, pauseMs);
        auto waitAtMost = [&](Clock::time_point until) {
            const int ms = zevaserve::msLeft(until) + 1;
            waitMs = waitMs < 0 ? ms : std::min(waitMs, ms);
        };
        for (Connection& c : m_connections) {
            fds.push_back({c.fd, POLLIN, 0});
            waitAtMost(c.state == State::QuietWaiting ? std::min(c.quietUntil, c.deadline) : c.deadline);
        }
        // Taken before addPollFds appends, so onPoll gets exactly the scripts' slice of the
        // results.
        const std::size_t scriptsAt = fds.size();
        m_scripts.addPollFds(fds);
        const int rc = ::poll(fds.data(), fds.size(), waitMs);
        if (rc < 0 && errno != EINTR)
            break;
        // All pending signals are taken; any signal but SIGCHLD ends the loop, but only after
        // reap.
        if (rc > 0 && fds[0].revents) {
            bool end = false;
            for (int sig; (sig = signals.take()) != 0;)
                end = end || sig != SIGCHLD;
            // Whatever came, a script may have ended with it.
            m_scripts.reap();
            if (end)
                break;
        }
        if (rc > 0)
            m_scripts.onPoll(fds.data() + scriptsAt);
        // Connections start at index 2 in the order they were pushed; accepts happen only after
        // this loop, so the indices match.
        std::size_t i = 2;
        for (auto it = m_connections.begin(); it != m_connections.end(); ++i) {
            Connection& c = *it;
            if (rc > 0 && fds[i].revents)
                readFrom(c);
            const auto t = Clock::now();
            if (c.fd >= 0 && c.state == State::QuietWaiting && t >= c.quietUntil)
                finish(c);
            // deadline bounds the request while reading and the drain after finish, so this one
            // check ends both.
            if (c.fd >= 0 && t >= c.deadline) {
                // A request that never completed is dropped unanswered.
                ::close(c.fd);
                c.fd = -1;
            }
            it = c.fd < 0 ? m_connections.erase(it) : std::next(it);
        }
        // A connection or a script's pipe closed: a descriptor is free.
        if (m_connections.size() < connectionsBefore || m_scripts.closedFds() != closedBefore)
            m_acceptPause.freed();
        if (rc > 0 && fds[1].revents) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            const int error = errno;
            // Said the first time, then every 1000th pause.
            if (fd < 0 && m_acceptPause.failed(error, Clock::now()) && m_pauses++ % 1000 == 0)
                std::fprintf(stderr,
                             "zeva-host: cannot take a connection: %s; clients wait until a descriptor is free "
                             "(raise the limit with ulimit -n, or LimitNOFILE= in the service)\n",
                             std::strerror(error));
            // A successful accept resets the back-off even when the client is refused below.
            if (fd >= 0)
                m_acceptPause.accepted();
            if (fd >= 0 && !fromUser(fd)) {
                ::close(fd);
            } else if (fd >= 0) {
                Connection& c = m_connections.emplace_back();
                c.fd = fd;
                c.deadline = Clock::now() + milliseconds(kRequestTimeoutMs);
            }
        }
    }
}

// Only IPv4 peers whose addresses can be read are judged. The owner of the client socket is looked
// up and judged against the effective uid: Ours is served, while an unknown owner or another user
// is closed, and each case is logged sparingly.
bool HostServer::fromUser(int fd) {
    sockaddr_in peer{}, local{};
    socklen_t peerSize = sizeof peer, localSize = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || peer.sin_family != AF_INET)
        return false;
    const uid_t user = ::geteuid();
    const sockowner::Found client = m_owners.clientOf(peer, local, user);
    const sockowner::Verdict verdict = sockowner::judgeClient(client, user);
    if (verdict == sockowner::Verdict::Ours)
        return true;
    if (verdict == sockowner::Verdict::Unknown) {
        // A client that closed already (its end lingers without an owner,
        // which the kernel reports as root's) names nobody: never trusted,
        // never blamed on a uid. Said the first time, then every 1000th.
        if (m_untold++ % 1000 == 0)
            std::fprintf(stderr,
                         "zeva-host: could not tell who connected; closed without an answer (%llu such so far)\n",
                         static_cast<unsigned long long>(m_untold));
        return false;
    }
    // Said once per user, not once per connection.
    if (m_refusedUids.insert(long(client.uid)).second)
        std::fprintf(stderr, "zeva-host: refusing connections from another user (uid %ld)\n", long(client.uid));
    return false;
}

// Reads until EAGAIN, since the socket is nonblocking and poll reported it only once; data read
// while Draining is discarded. For an incomplete request it then asks quietWaitMs: 0 answers now,
// a positive value starts or renews a quiet wait, and a negative one leaves the state as it is.
void HostServer::readFrom(Connection& c) {
    using State = Connection::State;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // 0 is end of stream; recv errors other than EINTR and EAGAIN are treated the same way.
        if (n <= 0) {
            // The client's half-close completes its request; after the
            // answer, the end of what it still sends.
            if (c.state == State::Draining) {
                ::close(c.fd);
                c.fd = -1;
            } else {
                finish(c);
            }
            return;
        }
        if (c.state == State::Draining)
            continue;
        c.request.append(buf, static_cast<std::size_t>(n));
        if (c.request.full()) {
            finish(c);
            return;
        }
    }
    if (c.state == State::Draining)
        return;
    const int quiet = c.request.quietWaitMs();
    if (quiet == 0) {
        finish(c);
    } else if (quiet > 0) {
        c.state = State::QuietWaiting;
        c.quietUntil = Clock::now() + milliseconds(quiet);
    }
}

// An over-size request gets 400 without being parsed. MSG_DONTWAIT keeps the send from blocking,
// and MSG_NOSIGNAL keeps a closed client from raising SIGPIPE. Shutting the write side ends the
// answer; the socket then stays open for kDrainMs to read out what the client still sends, since
// closing with unread data can make the kernel reset the connection and lose the answer.
void HostServer::finish(Connection& c) {
    const std::string reply = c.request.full() ? std::string(kBadRequest) : answer(c.request.text(), m_scripts);
    zevaserve::sendAll(c.fd, reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd, SHUT_WR);
    c.state = Connection::State::Draining;
    c.deadline = Clock::now() + milliseconds(kDrainMs);
}

} // namespace zevahost
