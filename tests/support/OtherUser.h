#pragma once
// Another local user for attack tests: the suites run as root, and nobody
// (group nogroup) plays the other user on the same machine.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <unistd.h>

namespace tolvane::test {

// True when the tests can act as another user (they run as root).
inline bool canActAsNobody() { return ::geteuid() == 0; }

// Runs a shell command as nobody; its exit status (-1: it did not run).
inline int asNobody(const QString& shellCommand) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("setpriv"),
            {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
             QStringLiteral("sh"), QStringLiteral("-c"), shellCommand});
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    return p.exitCode();
}

// A text as one shell word.
inline QString shellWord(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

} // namespace tolvane::test
