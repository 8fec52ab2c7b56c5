#include "SocketOwner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sockowner {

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
    std::uint32_t v4 = 0; // as in in_addr::s_addr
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

bool askProc(const sockaddr_in* client, const sockaddr_in& server, uid_t user, Answer& into) {
    sockaddr_in noClient{};
    const sockaddr_in& from = client ? *client : noClient;
    bool any = false;
    for (const auto& [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        std::string text;
        if (!readWhole(path, text))
            continue;
        readProcNet(text, v6, from, server, user, into);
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
// arriving packet: the connection client -> server when client is given and
// that connection's server side still exists, else the listener for server.
void fillRequest(DiagRequest& r, std::uint32_t sequence, const sockaddr_in* client, const sockaddr_in& server) {
    r = {};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = NLM_F_REQUEST;
    r.header.nlmsg_seq = sequence;
    r.body.sdiag_family = AF_INET;
    r.body.sdiag_protocol = IPPROTO_TCP;
    r.body.idiag_states = ~0u;
    r.body.id.idiag_src[0] = server.sin_addr.s_addr;
    r.body.id.idiag_sport = server.sin_port;
    if (client) {
        r.body.id.idiag_dst[0] = client->sin_addr.s_addr;
        r.body.id.idiag_dport = client->sin_port;
    }
    r.body.id.idiag_if = kLoopbackIfIndex;
    r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

} // namespace

bool isLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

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
    const std::uint16_t serverPort = ntohs(server.sin_port);
    const std::uint16_t clientPort = ntohs(client.sin_port);
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));

        nextField(line); // the slot number, "sl" on the header line
        const std::string_view local = nextField(line);
        const std::string_view remote = nextField(line);
        const std::string_view state = nextField(line);
        for (int skip = 0; skip < 3; ++skip) // queues, timer, retransmits
            nextField(line);
        const std::string_view uidText = nextField(line);
        nextField(line); // time-out
        const std::string_view inodeText = nextField(line);

        ProcAddress at, peer;
        std::uint32_t st = 0, uid = 0, inode = 0;
        if (!parseAddress(local, v6, at) || !parseAddress(remote, v6, peer) || !parseHex(state, st) ||
            !parseDecimal(uidText, uid) || !parseDecimal(inodeText, inode))
            continue;
        if (at.port != serverPort)
            continue;
        if (st == kListenState) {
            // A v6 listener on :: takes IPv4 too unless it is v6-only, which
            // /proc does not say: it counts.
            if (at.any || (at.ipv4 && at.v4 == server.sin_addr.s_addr))
                record(into.listener, uid_t(uid), inode != 0, st, user);
            continue;
        }
        if (clientPort != 0 && at.ipv4 && at.v4 == server.sin_addr.s_addr && peer.ipv4 &&
            peer.v4 == client.sin_addr.s_addr && peer.port == clientPort)
            record(into.serverSide, uid_t(uid), inode != 0, st, user);
    }
}

SocketOwners::~SocketOwners() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Answer SocketOwners::ofConnection(const sockaddr_in& client, const sockaddr_in& server, uid_t user) {
    return ask(&client, server, user);
}

Answer SocketOwners::ofListener(const sockaddr_in& server, uid_t user) { return ask(nullptr, server, user); }

Found SocketOwners::clientOf(const sockaddr_in& client, const sockaddr_in& server, uid_t user) {
    // The same look-up with the roles turned round: the socket whose own
    // address is the client's and whose peer is the server.
    Answer answer;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_source == Source::Auto && askNetlink(&server, client, answer) && answer.serverSide.found)
            return answer.serverSide;
    }
    answer = {};
    askProc(&server, client, user, answer);
    return answer.serverSide;
}

Answer SocketOwners::ask(const sockaddr_in* client, const sockaddr_in& server, uid_t user) {
    Answer answer;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_source == Source::Auto && askNetlink(client, server, answer) && answer.listener.found)
            return answer;
    }
    // Netlink is missing, failed, or found no listener (which it also says
    // when the kernel lacks TCP diagnostics): /proc decides. Rare, and slow.
    answer = {};
    answer.answered = askProc(client, server, user, answer);
    return answer;
}

bool SocketOwners::askNetlink(const sockaddr_in* client, const sockaddr_in& server, Answer& into) {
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
    fillRequest(requests[0], listenerSeq, nullptr, server);
    fillRequest(requests[1], connectionSeq, client, server);
    const std::size_t length = (client ? 2 : 1) * sizeof(DiagRequest);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(m_fd, requests, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(length))
        return fail();

    int pending = client ? 2 : 1;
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
                Found& found = h->nlmsg_seq == listenerSeq ? into.listener : into.serverSide;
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
                // the server side is gone.
                if (&found == &into.serverSide && m->idiag_state == kListenState)
                    continue;
                found.found = true;
                found.uid = uid_t(m->idiag_uid);
                found.accepted = m->idiag_inode != 0;
                found.state = m->idiag_state;
            }
        }
    }
    into.answered = true;
    return true;
}

} // namespace sockowner
