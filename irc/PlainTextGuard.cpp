/*
 * Decides whether a secret may go unencrypted over a connected socket. ownersOfPeer reads the
 * socket's own and peer addresses and classes the peer as remote or loopback. Only for loopback
 * does it ask SocketOwners who holds the listener and the accepted side. plainTextRefusal then
 * turns that PeerOwners into a refusal reason, or none. hasPlainSecret tells whether the setting
 * holds anything this guard protects.
 */
#include "PlainTextGuard.h"

#include "Trust.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace irc {
namespace {

QString otherUser(uid_t uid) {
    return QStringLiteral("another user (%1)").arg(QString::fromStdString(trust::ownerText(uid)));
}

QString addressText(const void* address, int family) {
    char text[INET6_ADDRSTRLEN] = {};
    // If inet_ntop fails, the address text is empty.
    return ::inet_ntop(family, address, text, sizeof text) ? QString::fromLatin1(text) : QString();
}

} // namespace

bool hasPlainSecret(const ServerConfig& config) { return !config.password.isEmpty() || !config.saslPassword.isEmpty(); }

std::optional<QString> plainTextRefusal(const PeerOwners& peer, uid_t user, qint64 proxy) {
    // A remote peer is not judged here: there is no refusal.
    if (peer.kind == PeerOwners::Kind::Remote)
        return std::nullopt;
    const QString prefix = QStringLiteral("no password sent in plain text: ");
    if (peer.kind == PeerOwners::Kind::Unknown)
        return prefix + QStringLiteral("the connection's addresses could not be read");
    const QString where = QStringLiteral("port %1 of %2").arg(peer.port).arg(peer.address);
    const sockowner::Answer& a = peer.answer;
    // The listener's account, the user's or the proxy's, must also hold the
    // accepted side.
    const bool proxyListens = proxy >= 0 && a.listener.found && a.listener.uid == uid_t(proxy);
    const uid_t owner = proxyListens ? uid_t(proxy) : user;
    switch (sockowner::judge(a, owner)) {
    case sockowner::Verdict::Ours: return std::nullopt;
    case sockowner::Verdict::NotOurs:
        // Reasons are checked in order: no listener found, then a listener held by someone else,
        // then an accepted side held by another user.
        if (!a.listener.found)
            return prefix + QStringLiteral("nothing of yours listens on %1").arg(where);
        if (a.listener.uid != owner)
            return prefix + QStringLiteral("%1 is held by %2").arg(where, otherUser(a.listener.uid));
        return prefix + QStringLiteral("the connection to %1 was taken by %2").arg(where, otherUser(a.serverSide.uid));
    case sockowner::Verdict::Unknown: break;
    }
    // An Unknown verdict falls through to this reason.
    return prefix + QStringLiteral("who holds %1 could not be told").arg(where);
}

PeerOwners ownersOfPeer(int fd, uid_t user, sockowner::SocketOwners& owners) {
    PeerOwners out;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    // Any failed lookup, or differing address families, leaves kind Unknown, and plainTextRefusal
    // then refuses.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.ss_family != peer.ss_family)
        return out;
    // A family other than IPv4 or IPv6 also leaves kind Unknown.
    if (peer.ss_family == AF_INET) {
        const auto& server = reinterpret_cast<const sockaddr_in&>(peer);
        out.address = addressText(&server.sin_addr, AF_INET);
        out.port = ntohs(server.sin_port);
        out.kind = sockowner::isLoopback(server.sin_addr) ? PeerOwners::Kind::Loopback : PeerOwners::Kind::Remote;
        // Only a loopback peer costs an ownership query; a remote one keeps the default answer.
        if (out.kind == PeerOwners::Kind::Loopback)
            out.answer = owners.ofConnection(reinterpret_cast<const sockaddr_in&>(local), server, user);
    } else if (peer.ss_family == AF_INET6) {
        const auto& server = reinterpret_cast<const sockaddr_in6&>(peer);
        out.address = addressText(&server.sin6_addr, AF_INET6);
        out.port = ntohs(server.sin6_port);
        out.kind = sockowner::isLoopback(server.sin6_addr) ? PeerOwners::Kind::Loopback : PeerOwners::Kind::Remote;
        if (out.kind == PeerOwners::Kind::Loopback)
            out.answer = owners.ofConnection(reinterpret_cast<const sockaddr_in6&>(local), server, user);
    }
    return out;
}

} // namespace irc
