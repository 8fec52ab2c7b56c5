#pragma once
// Transport-security policies that servers announced (IRCv3 STS): once a
// server said "TLS only, on this port, for this long", a plain connection
// to it is made with TLS on that port until the policy runs out, across
// restarts. One small file, one line a host: "host port expiry-epoch-s",
// kept as carefully as the settings file: a folder and a file only the
// user reads, replaced whole, never followed through a symlink.

#include "Trust.h"

#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace irc {

class StsPolicies {
public:
    using Reporter = std::function<void(const QString&)>;

    // An empty path keeps the policies in memory only. Expired and broken
    // lines are dropped as the file is read; nowS is the wall clock.
    explicit StsPolicies(const QString& path = QString(), qint64 nowS = -1, Reporter report = {});
    // $XDG_STATE_HOME/tolvane/sts (~/.local/state when the variable is unset);
    // empty without a home.
    static QString defaultPath();

    // The TLS port to use for host, while its policy holds.
    std::optional<int> portFor(const QString& host, qint64 nowS) const;
    // Keeps (or, with duration 0, drops) the policy of host and saves the file.
    void set(const QString& host, int port, qint64 durationS, qint64 nowS);
    // The last failure to read or write the file; empty when none.
    QString error() const { return m_error; }
    qsizetype size() const { return m_policies.size(); }

    static constexpr int MaxPolicies = 1000; // a file someone filled with junk

private:
    struct Policy {
        int port = 0;
        qint64 expiresS = 0;
    };
    void load(qint64 nowS);
    void save(qint64 nowS);
    void fail(const QString& what);
    trust::Fd folder(QString& why) const;

    QString m_path;
    Reporter m_report;
    QHash<QString, Policy> m_policies; // lower-case host -> policy
    QString m_error;
};

} // namespace irc
