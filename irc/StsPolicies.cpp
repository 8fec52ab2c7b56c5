#include "StsPolicies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace irc {
namespace {
constexpr int MaxPolicies = 1000; // a file someone filled with junk
constexpr qint64 MaxFileBytes = 1 << 20;
} // namespace

QString StsPolicies::defaultPath() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/tolvane/sts");
}

StsPolicies::StsPolicies(const QString& path) : m_path(path) {
    if (m_path.isEmpty())
        return;
    QFile f(m_path);
    if (!f.open(QIODevice::ReadOnly))
        return; // none yet
    const QList<QByteArray> lines = f.read(MaxFileBytes).split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() != 3 || m_policies.size() >= MaxPolicies)
            continue;
        bool okPort = false, okExpiry = false;
        const int port = words[1].toInt(&okPort);
        const qint64 expires = words[2].toLongLong(&okExpiry);
        if (okPort && okExpiry && port > 0 && port <= 65535)
            m_policies.insert(QString::fromUtf8(words[0]).toLower(), Policy{port, expires});
    }
}

std::optional<int> StsPolicies::portFor(const QString& host, qint64 nowS) const {
    const auto it = m_policies.constFind(host.toLower());
    if (it == m_policies.cend() || it->expiresS <= nowS)
        return std::nullopt;
    return it->port;
}

void StsPolicies::set(const QString& host, int port, qint64 durationS, qint64 nowS) {
    const QString key = host.toLower();
    if (key.isEmpty() || key.contains(QLatin1Char(' ')) || key.contains(QLatin1Char('\n')))
        return;
    if (durationS <= 0)
        m_policies.remove(key);
    else if (m_policies.size() < MaxPolicies || m_policies.contains(key))
        m_policies.insert(key, Policy{port, nowS + qMin<qint64>(durationS, qint64(10) * 365 * 86400)});
    save();
}

void StsPolicies::save() {
    if (m_path.isEmpty())
        return;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile f(m_path);
    if (!f.open(QIODevice::WriteOnly)) {
        m_error = f.errorString();
        return;
    }
    for (auto it = m_policies.cbegin(); it != m_policies.cend(); ++it)
        f.write(QStringLiteral("%1 %2 %3\n").arg(it.key()).arg(it->port).arg(it->expiresS).toUtf8());
    if (!f.commit())
        m_error = f.errorString();
}

} // namespace irc
