#pragma once
// IRCv3 capability negotiation (CAP LS 302, REQ, ACK, NAK, NEW, DEL): what
// the server offers, what is enabled, the requests still unanswered, and a
// server's transport-security advice (sts).

#include "IrcLine.h"
#include "IrcMessage.h"

#include <QMap>
#include <QSet>
#include <QStringList>

#include <optional>

namespace irc {

// A transport-security policy a server announced (sts=port=...,duration=...).
struct StsAdvice {
    int port = 0;          // upgrade to TLS on this port (plain-text connection)
    qint64 durationS = -1; // keep the policy this long (TLS connection); 0 drops it
};

class CapNegotiation {
public:
    // The capabilities this client acts on, requested where offered.
    static QStringList wanted();

    // What one CAP line asks of the session.
    struct Step {
        QList<OutLine> send;
        bool lsDone = false;   // the whole first LS reply is in
        bool finished = false; // nothing more to request or wait for: SASL or CAP END
        std::optional<StsAdvice> sts;
        bool upgrade = false; // a plain connection must move to TLS (sts.port)
    };

    void reset(); // a new connection: negotiating again
    // sasl: the setting has credentials SASL can try, so the capability is requested.
    Step receive(const IrcMessage& m, bool tls, bool sasl);
    // A server without capabilities (421), or the welcome: negotiation is over.
    void stop() { m_negotiating = false; }
    bool negotiating() const { return m_negotiating; }
    bool lsSeen() const { return m_lsSeen; }
    int pendingRequests() const { return m_pending; }

    bool isEnabled(const QString& cap) const { return m_enabled.contains(cap); }
    QSet<QString> enabled() const { return m_enabled; }
    QString valueOf(const QString& cap) const { return m_offered.value(cap); }

private:
    QList<OutLine> requests(const QStringList& caps);

    bool m_negotiating = false;
    bool m_lsSeen = false;
    QMap<QString, QString> m_offered; // name -> value
    QSet<QString> m_enabled;
    int m_pending = 0;
};

} // namespace irc
