#pragma once
// Transport-security policies that servers announced (IRCv3 STS): once a
// server said "TLS only, on this port, for this long", a plain connection
// to it is made with TLS on that port until the policy runs out, across
// restarts. One small file, one line a host: "host port expiry-epoch-s".

#include <QHash>
#include <QString>

#include <optional>

namespace irc {

class StsPolicies {
public:
    // An empty path keeps the policies in memory only.
    explicit StsPolicies(const QString& path = QString());
    // $XDG_STATE_HOME/tolvane/sts (~/.local/state when the variable is unset).
    static QString defaultPath();

    // The TLS port to use for host, while its policy holds.
    std::optional<int> portFor(const QString& host, qint64 nowS) const;
    // Keeps (or, with duration 0, drops) the policy of host and saves the file.
    void set(const QString& host, int port, qint64 durationS, qint64 nowS);
    QString error() const { return m_error; }

private:
    struct Policy {
        int port = 0;
        qint64 expiresS = 0;
    };
    void save();

    QString m_path;
    QHash<QString, Policy> m_policies; // lower-case host -> policy
    QString m_error;
};

} // namespace irc
