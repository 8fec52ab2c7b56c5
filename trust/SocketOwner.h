#pragma once
// The owner of a TCP socket on this machine, looked up by its addresses. On
// the loopback any local user may listen or connect, so a peer is the
// user's own only when its socket is. Linux only: the socket-diagnostic
// netlink interface answers (IPv4 and IPv6), /proc/net/tcp and tcp6 when it
// is not there.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/types.h>

namespace sockowner {

// One socket a look-up found, or none.
struct Found {
    bool found = false;
    uid_t uid = 0;
    // A connection's server side that a process has accepted (it has a socket
    // inode). One still in the listener's queue has none, and its uid says
    // nothing: some kernels give 0 (root), others the listener's.
    bool accepted = false;
    // The TCP state as the kernel numbers it (1 ESTABLISHED ... 10 LISTEN,
    // 6 TIME_WAIT); 0: not told. A socket that its process closed lives on
    // for a while with no inode, and then the kernel gives uid 0 for it:
    // such an entry names nobody.
    unsigned state = 0;
};

// What a look-up found about one connection to a local server.
struct Answer {
    bool answered = false; // false: neither netlink nor /proc could tell
    Found listener;        // the listener that takes connections to the server's address and port
    Found serverSide;      // the server's end of this very connection
};

enum class Verdict { Ours, NotOurs, Unknown };

// Whether a connection reaches the user's own server: the listener is the
// user's, and the server side, once a process has accepted it, too. A queued
// server side can only be accepted through its listener (a listener that
// closes drops its queue), so the listener's owner stands for it. Without a
// listener, nobody of the user's serves the port. A listener without an
// inode, or a server side that was accepted and closed again, names nobody:
// Unknown.
Verdict judge(const Answer& answer, uid_t user);

// Whether the client end of a connection to a server of ours is the user's:
// only a socket that a process still holds (an inode, not TIME_WAIT) tells;
// anything else is Unknown, never the uid 0 the kernel gives for it.
Verdict judgeClient(const Found& client, uid_t user);

// Reads /proc/net/tcp (v6 false) or /proc/net/tcp6 (v6 true) text into an
// answer for the connection client -> server (client port 0: the listener
// only). Every listener that could take the connection counts: all must be
// the user's, so listener.uid is that of the first one not owned by
// `user`, else of the first found. Lines that do not parse are skipped.
// An IPv6 server is looked for in tcp6 alone, where a listener on :: counts
// (v6-only or not) and one on its own address; an IPv4-mapped server
// address is its IPv4 address.
void readProcNet(std::string_view text, bool v6, const sockaddr_in& client, const sockaddr_in& server, uid_t user,
                 Answer& into);
void readProcNet(std::string_view text, bool v6, const sockaddr_in6& client, const sockaddr_in6& server, uid_t user,
                 Answer& into);

struct Address;

class SocketOwners {
public:
    // Auto: netlink, and /proc where netlink cannot answer. ProcOnly and
    // NetlinkOnly are for tests: with no fallback, a fault in either shows.
    enum class Source { Auto, ProcOnly, NetlinkOnly };

    explicit SocketOwners(Source source = Source::Auto) : m_source(source) {}
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    // The listener for `server` and the server side of the connection from
    // `client`, in one round trip over a netlink socket kept open between
    // calls; /proc when netlink cannot answer. `user` decides which of several
    // listeners /proc names (see readProcNet). Safe from several threads.
    Answer ofConnection(const sockaddr_in& client, const sockaddr_in& server, uid_t user);
    // Whether the connected IPv4 socket fd reaches a server of the user's,
    // asked after the connect (a listener bound between a check and the
    // connect would get the connection) and before any byte goes out. With
    // TCP_DEFER_ACCEPT on fd the last step of the handshake waits for the
    // first data; when the listener answered with a SYN cookie (its queue
    // was full) there is no server side to judge yet, so that step is sent
    // now and the connection must then be found under the user's listener.
    Verdict ofConnectedSocket(int fd, uid_t user);
    // The same for a socket connected to `server`, which the caller knows
    // (one system call less).
    Verdict ofConnectedSocket(int fd, const sockaddr_in& server, uid_t user);
    // The same over IPv6 (netlink AF_INET6, /proc/net/tcp6); a connection to
    // an IPv4-mapped address is looked up as the IPv4 connection it is.
    Answer ofConnection(const sockaddr_in6& client, const sockaddr_in6& server, uid_t user);
    // The listener alone.
    Answer ofListener(const sockaddr_in& server, uid_t user);
    Answer ofListener(const sockaddr_in6& server, uid_t user);
    // The client's end of a connection to a server of ours: who made it.
    Found clientOf(const sockaddr_in& client, const sockaddr_in& server, uid_t user);

private:
    // The listener at `local` and, when peer is given, the end at local of
    // the connection between the two; false when netlink could not answer.
    bool askNetlink(const Address* peer, const Address& local, Found& listener, Found& end);
    Answer ask(const Address* client, const Address& server, uid_t user);

    const Source m_source;
    std::mutex m_mutex;
    int m_fd = -1;
    std::uint32_t m_sequence = 0;
    bool m_netlinkFailed = false;
};

// Whether a connection to this address reaches this machine, where any local
// user may listen: a loopback address, the unspecified one (0.0.0.0 and ::
// connect to the machine itself), or an address of one of its interfaces
// (asked of the kernel each time, so one added later counts). False when
// the interfaces cannot be listed and the address is neither of the first.
bool reachesThisMachine(const in_addr& address);
bool reachesThisMachine(const in6_addr& address);

// True for 127.0.0.0/8.
bool isLoopback(const in_addr& address);
// True for ::1, and for 127.0.0.0/8 mapped into IPv6.
bool isLoopback(const in6_addr& address);

} // namespace sockowner
