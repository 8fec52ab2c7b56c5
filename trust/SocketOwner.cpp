#include "SocketOwner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sockowner {

// An address and port to look up, either family. An IPv4-mapped IPv6
// address is its IPv4 address: the kernel gives such a connection to IPv4
// listeners (and to dual-stack IPv6 ones), never to an IPv6 socket bound
// to that mapped address alone.
struct Address {
    bool v6 = false;
    std::uint32_t words[4] = {}; // v4: words[0] as in in_addr::s_addr; v6: as in6_addr::s6_addr32
    std::uint16_t port = 0;      // in host order
};

namespace {

// The loopback interface's index is fixed in every network namespace. A
// listener may be bound to it (SO_BINDTODEVICE, open to any user): asking as
// for a packet that arrives on it finds such a listener as well as the
// unbound ones, as the connection itself would.
constexpr std::uint32_t kLoopbackIfIndex = 1;

// TCP states, as /proc and netlink number them.
constexpr unsigned kSynRecv = 3;
constexpr unsigned kFinWait1 = 4;
constexpr unsigned kFinWait2 = 5;
constexpr unsigned kTimeWait = 6;
constexpr unsigned kClose = 7;
constexpr unsigned kLastAck = 9;
constexpr unsigned kListenState = 0x0A;
constexpr unsigned kClosing = 11;
constexpr unsigned kNewSynRecv = 12;

// A server side in one of these was accepted and closed by its process (or
// the connection is ending): nobody holds it any more.
bool orphaned(unsigned state) {
    return state == kFinWait1 || state == kFinWait2 || state == kTimeWait || state == kClose || state == kLastAck ||
           state == kClosing;
}

// Records one socket into a Found: a listener owned by someone other than
// `user` wins over one of the user's, so one foreign listener among several
// is never hidden.
void record(Found& into, uid_t uid, bool accepted, unsigned state, uid_t user) {
    if (!into.found || (into.uid == user && uid != user)) {
        into.uid = uid;
        into.accepted = accepted;
        into.state = state;
    }
    into.found = true;
}

Address addressOf(const sockaddr_in& a) {
    Address out;
    out.words[0] = a.sin_addr.s_addr;
    out.port = ntohs(a.sin_port);
    return out;
}

Address addressOf(const sockaddr_in6& a) {
    Address out;
    out.port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
        std::memcpy(&out.words[0], &a.sin6_addr.s6_addr[12], 4);
        return out;
    }
    out.v6 = true;
    std::memcpy(out.words, &a.sin6_addr, sizeof out.words);
    return out;
}

// ---------------------------------------------------------------- /proc

bool parseHex(std::string_view text, std::uint32_t& out) {
    if (text.empty() || text.size() > 8)
        return false;
    out = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else
            return false;
        out = out << 4 | digit;
    }
    return true;
}

bool parseDecimal(std::string_view text, std::uint32_t& out) {
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 0xFFFFFFFFu)
        return false;
    out = std::uint32_t(v);
    return true;
}

// An address as /proc prints it: the 32-bit words of the address as they lie
// in memory, each printed as a number. Gives the IPv4 address it stands for:
// itself, or from an IPv4-mapped IPv6 address; `any` for 0.0.0.0 and ::.
struct ProcAddress {
    bool ipv4 = false; // an IPv4 address, or an IPv4-mapped one
    bool any = false;
    std::uint32_t v4 = 0;        // as in in_addr::s_addr
    std::uint32_t words[4] = {}; // an IPv6 address, as in in6_addr::s6_addr32
    std::uint16_t port = 0;
};

bool parseAddress(std::string_view text, bool v6, ProcAddress& out) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon != (v6 ? 32u : 8u))
        return false;
    std::uint32_t port = 0;
    if (!parseHex(text.substr(colon + 1), port) || port > 0xFFFF)
        return false;
    out.port = std::uint16_t(port);
    std::uint32_t words[4] = {};
    const int count = v6 ? 4 : 1;
    for (int i = 0; i < count; ++i)
        if (!parseHex(text.substr(std::size_t(i) * 8, 8), words[i]))
            return false;
    if (!v6) {
        out.ipv4 = true;
        out.v4 = words[0];
        out.any = words[0] == 0;
        return true;
    }
    out.any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
    out.ipv4 = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF);
    out.v4 = words[3];
    std::memcpy(out.words, words, sizeof words);
    return true;
}

// The next whitespace-separated field of a line.
std::string_view nextField(std::string_view& line) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

bool readWhole(const char* path, std::string& out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        out.append(chunk, std::size_t(n));
    }
}

void readProcNetAt(std::string_view text, bool v6, const Address& peer, const Address& local, uid_t user,
                   Found& listener, Found& end);

// A look-up at the address `local`: the listener there and, when peer is
// given, the end at `local` of the connection between local and peer.
// False when neither /proc file could be read.
bool askProc(const Address* peer, const Address& local, uid_t user, Found& listener, Found& end) {
    const Address noPeer;
    const Address& from = peer ? *peer : noPeer;
    bool any = false;
    for (const auto& [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        // An IPv6 address lives in tcp6 alone; an IPv4 one in both (tcp6
        // holds dual-stack listeners and their mapped connections).
        if (local.v6 && !v6)
            continue;
        std::string text;
        if (!readWhole(path, text))
            continue;
        readProcNetAt(text, v6, from, local, user, listener, end);
        any = true;
    }
    return any;
}

// ---------------------------------------------------------------- netlink

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// An exact look-up by addresses, as the kernel finds the socket for an
// arriving packet at `local`: the end at local of the connection from peer
// when peer is given and that end still exists, else the listener there.
void fillRequest(DiagRequest& r, std::uint32_t sequence, const Address* peer, const Address& local) {
    r = {};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = NLM_F_REQUEST;
    r.header.nlmsg_seq = sequence;
    r.body.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
    r.body.sdiag_protocol = IPPROTO_TCP;
    r.body.idiag_states = ~0u;
    std::memcpy(r.body.id.idiag_src, local.words, sizeof local.words);
    r.body.id.idiag_sport = htons(local.port);
    if (peer) {
        std::memcpy(r.body.id.idiag_dst, peer->words, sizeof peer->words);
        r.body.id.idiag_dport = htons(peer->port);
    }
    r.body.id.idiag_if = kLoopbackIfIndex;
    r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// Whether a /proc address is the address a look-up asks for.
bool same(const ProcAddress& at, const Address& a) {
    if (!a.v6)
        return at.ipv4 && at.v4 == a.words[0];
    return !at.ipv4 && std::memcmp(at.words, a.words, sizeof at.words) == 0;
}

void readProcNetAt(std::string_view text, bool v6, const Address& peer, const Address& local, uid_t user,
                   Found& listener, Found& end) {
    if (local.v6 && !v6)
        return; // an IPv4 socket never takes an IPv6 connection
    while (!text.empty()) {
        const std::size_t lineEnd = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, lineEnd);
        text.remove_prefix(std::min(lineEnd + 1, text.size()));

        nextField(line); // the slot number, "sl" on the header line
        const std::string_view localText = nextField(line);
        const std::string_view remoteText = nextField(line);
        const std::string_view state = nextField(line);
        for (int skip = 0; skip < 3; ++skip) // queues, timer, retransmits
            nextField(line);
        const std::string_view uidText = nextField(line);
        nextField(line); // time-out
        const std::string_view inodeText = nextField(line);

        ProcAddress at, remoteAt;
        std::uint32_t st = 0, uid = 0, inode = 0;
        if (!parseAddress(localText, v6, at) || !parseAddress(remoteText, v6, remoteAt) || !parseHex(state, st) ||
            !parseDecimal(uidText, uid) || !parseDecimal(inodeText, inode))
            continue;
        if (at.port != local.port)
            continue;
        if (st == kListenState) {
            // A v6 listener on :: takes IPv4 too unless it is v6-only, which
            // /proc does not say: it counts. For an IPv6 address only :: and
            // the address itself do.
            if (at.any || same(at, local))
                record(listener, uid_t(uid), inode != 0, st, user);
            continue;
        }
        if (peer.port != 0 && same(at, local) && same(remoteAt, peer) && remoteAt.port == peer.port)
            record(end, uid_t(uid), inode != 0, st, user);
    }
}

} // namespace

bool isLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

namespace {

// Whether an interface of this machine holds the address (family AF_INET:
// an in_addr, AF_INET6: an in6_addr).
bool heldByAnInterface(int family, const void* address, std::size_t size) {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return false;
    bool held = false;
    for (const ifaddrs* i = all; i && !held; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family)
            continue;
        const void* at = family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        held = std::memcmp(at, address, size) == 0;
    }
    ::freeifaddrs(all);
    return held;
}

} // namespace

bool reachesThisMachine(const in_addr& address) {
    return isLoopback(address) || address.s_addr == htonl(INADDR_ANY) ||
           heldByAnInterface(AF_INET, &address, sizeof address);
}

bool reachesThisMachine(const in6_addr& address) {
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr v4;
        std::memcpy(&v4, &address.s6_addr[12], 4);
        return reachesThisMachine(v4);
    }
    return IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address) ||
           heldByAnInterface(AF_INET6, &address, sizeof address);
}

bool isLoopback(const in6_addr& address) {
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr v4;
        std::memcpy(&v4, &address.s6_addr[12], 4);
        return isLoopback(v4);
    }
    return IN6_IS_ADDR_LOOPBACK(&address);
}

Verdict judge(const Answer& answer, uid_t user) {
    if (!answer.answered)
        return Verdict::Unknown;
    if (!answer.listener.found)
        return Verdict::NotOurs;
    if (!answer.listener.accepted)
        return Verdict::Unknown;
    if (answer.listener.uid != user)
        return Verdict::NotOurs;
    const Found& side = answer.serverSide;
    if (side.found && side.accepted && side.uid != user)
        return Verdict::NotOurs;
    if (side.found && !side.accepted && orphaned(side.state))
        return Verdict::Unknown;
    return Verdict::Ours;
}

Verdict judgeClient(const Found& client, uid_t user) {
    if (!client.found || !client.accepted || client.state == kTimeWait || client.state == kSynRecv ||
        client.state == kNewSynRecv)
        return Verdict::Unknown;
    return client.uid == user ? Verdict::Ours : Verdict::NotOurs;
}

void readProcNet(std::string_view text, bool v6, const sockaddr_in& client, const sockaddr_in& server, uid_t user,
                 Answer& into) {
    readProcNetAt(text, v6, addressOf(client), addressOf(server), user, into.listener, into.serverSide);
}

void readProcNet(std::string_view text, bool v6, const sockaddr_in6& client, const sockaddr_in6& server, uid_t user,
                 Answer& into) {
    readProcNetAt(text, v6, addressOf(client), addressOf(server), user, into.listener, into.serverSide);
}

SocketOwners::~SocketOwners() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Answer SocketOwners::ofConnection(const sockaddr_in& client, const sockaddr_in& server, uid_t user) {
    const Address from = addressOf(client);
    return ask(&from, addressOf(server), user);
}

Answer SocketOwners::ofConnection(const sockaddr_in6& client, const sockaddr_in6& server, uid_t user) {
    const Address from = addressOf(client);
    return ask(&from, addressOf(server), user);
}

Verdict SocketOwners::ofConnectedSocket(int fd, uid_t user) {
    sockaddr_in server{};
    socklen_t serverLength = sizeof server;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &serverLength) != 0 || server.sin_family != AF_INET)
        return Verdict::Unknown;
    return ofConnectedSocket(fd, server, user);
}

Verdict SocketOwners::ofConnectedSocket(int fd, const sockaddr_in& server, uid_t user) {
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET ||
        server.sin_family != AF_INET)
        return Verdict::Unknown;
    Answer answer = ofConnection(local, server, user);
    if (answer.answered && !answer.serverSide.found) {
        const int now = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &now, sizeof now);
        answer = ofConnection(local, server, user);
        if (!answer.serverSide.found)
            return Verdict::Unknown;
    }
    return judge(answer, user);
}

Answer SocketOwners::ofListener(const sockaddr_in& server, uid_t user) { return ask(nullptr, addressOf(server), user); }

Answer SocketOwners::ofListener(const sockaddr_in6& server, uid_t user) {
    return ask(nullptr, addressOf(server), user);
}

Found SocketOwners::clientOf(const sockaddr_in& client, const sockaddr_in& server, uid_t user) {
    // The look-up made at the client's address: the end there of the
    // connection from the server. A listener on the client's port means
    // nothing here.
    const Address local = addressOf(client);
    const Address peer = addressOf(server);
    Found listener, clientEnd;
    if (m_source != Source::ProcOnly) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const bool answered = askNetlink(&peer, local, listener, clientEnd);
        if (answered && (clientEnd.found || m_source == Source::NetlinkOnly))
            return clientEnd;
    }
    if (m_source == Source::NetlinkOnly)
        return {};
    listener = {};
    clientEnd = {};
    askProc(&peer, local, user, listener, clientEnd);
    return clientEnd;
}

Answer SocketOwners::ask(const Address* client, const Address& server, uid_t user) {
    Answer answer;
    if (m_source != Source::ProcOnly) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        answer.answered = askNetlink(client, server, answer.listener, answer.serverSide);
        if (answer.answered && (answer.listener.found || m_source == Source::NetlinkOnly))
            return answer;
    }
    if (m_source == Source::NetlinkOnly)
        return {};
    // Netlink is missing, failed, or found no listener (which it also says
    // when the kernel lacks TCP diagnostics): /proc decides. Rare, and slow.
    answer = {};
    answer.answered = askProc(client, server, user, answer.listener, answer.serverSide);
    return answer;
}

bool SocketOwners::askNetlink(const Address* peer, const Address& local, Found& listener, Found& end) {
    if (m_netlinkFailed)
        return false;
    if (m_fd < 0) {
        m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (m_fd < 0) {
            // No such interface here (or not allowed): it will not appear.
            m_netlinkFailed = true;
            return false;
        }
    }
    auto fail = [this] {
        // A broken exchange may leave replies behind; a fresh socket next time.
        ::close(m_fd);
        m_fd = -1;
        return false;
    };
    // Both questions in one message: the kernel answers each in turn before
    // the send returns, so the answers are waiting for the receive.
    DiagRequest requests[2];
    const std::uint32_t listenerSeq = ++m_sequence;
    const std::uint32_t connectionSeq = ++m_sequence;
    fillRequest(requests[0], listenerSeq, nullptr, local);
    fillRequest(requests[1], connectionSeq, peer, local);
    const std::size_t length = (peer ? 2 : 1) * sizeof(DiagRequest);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(m_fd, requests, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(length))
        return fail();

    int pending = peer ? 2 : 1;
    alignas(nlmsghdr) char buffers[2][4096];
    while (pending > 0) {
        iovec iov[2] = {{buffers[0], sizeof buffers[0]}, {buffers[1], sizeof buffers[1]}};
        mmsghdr messages[2] = {};
        for (int i = 0; i < 2; ++i) {
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(m_fd, messages, unsigned(pending), MSG_DONTWAIT, nullptr);
        if (got <= 0)
            return fail();
        for (int i = 0; i < got; ++i) {
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
                return fail();
            int left = int(messages[i].msg_len);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffers[i]); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != listenerSeq && h->nlmsg_seq != connectionSeq)
                    continue; // left over from an earlier question
                Found& found = h->nlmsg_seq == listenerSeq ? listener : end;
                --pending;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e) || e->error != -ENOENT)
                        return fail();
                    continue; // no such socket
                }
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    return fail();
                const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // Asked by the connection's addresses but given the listener:
                // that end is gone.
                if (&found == &end && m->idiag_state == kListenState)
                    continue;
                found.found = true;
                found.uid = uid_t(m->idiag_uid);
                found.accepted = m->idiag_inode != 0;
                found.state = m->idiag_state;
            }
        }
    }
    return true;
}

} // namespace sockowner
