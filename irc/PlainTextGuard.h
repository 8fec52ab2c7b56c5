#pragma once
// A password in plain text goes only to the user's own listener. On the
// loopback any local user may listen on a port the user's proxy does not
// hold (or on ::1 while the proxy listens on 127.0.0.1 alone) and would read
// what arrives, so the connected socket itself is asked who holds its other
// end before anything secret is written.

#include "ServerConfig.h"
#include "SocketOwner.h"

#include <QString>

#include <optional>

#include <sys/types.h>

namespace irc {

// The other end of a connected socket.
struct PeerOwners {
    enum class Kind {
        Remote,   // another machine: the setting's plaintext_password rule holds
        Loopback, // 127.0.0.0/8, ::1 or a mapped 127.x address: the owners decide
        Unknown,  // the socket's addresses could not be read
    };
    Kind kind = Kind::Unknown;
    QString address; // as connected to, "127.0.0.1" or "::1"
    quint16 port = 0;
    sockowner::Answer answer; // Loopback: who holds the listener and the server side
};

// Whether the setting has a secret that a connection without TLS would send
// as it is: a server password or a SASL password. (SCRAM sends none, but a
// stranger's listener could still try the exchange against a word list.)
bool hasPlainSecret(const ServerConfig& config);

// Why nothing secret may go to this peer; none: it may. The reason names the
// port and the other user, or says that the owner could not be told.
// proxy: another account whose listener is trusted as the user's (-1: none).
std::optional<QString> plainTextRefusal(const PeerOwners& peer, uid_t user, qint64 proxy = -1);

// The peer of the connected socket fd and, on the loopback, who holds it:
// one netlink query (/proc when netlink cannot answer).
PeerOwners ownersOfPeer(int fd, uid_t user, sockowner::SocketOwners& owners);

} // namespace irc
