/*
 * Runs a helper program as a child and waits for it to announce on stdout that it is ready.
 * binPath finds the program, start launches it and waits, and stop, which the destructor also
 * runs, ends the child first with SIGTERM and then with SIGKILL.
 */
#include "SimProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>

namespace tolvane::test {

QString binPath(const QString& program) {
    QString dir = qEnvironmentVariable("TOLVANE_BIN_DIR");
    // Without the variable: the application's folder, or the working folder when no Qt application
    // exists yet.
    if (dir.isEmpty()) // run by hand: the stand-ins lie beside this program
        dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return dir + "/" + program;
}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::start(const QString& program, const QStringList& args, int timeoutMs) {
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
    m_proc.start(binPath(program), args);
    if (!m_proc.waitForStarted(timeoutMs)) {
        m_error = program + ": " + m_proc.errorString();
        return false;
    }
    // One deadline covers the whole wait. Lines before "ready" are read and dropped.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        while (m_proc.canReadLine()) {
            const QByteArray line = m_proc.readLine();
            if (line.startsWith("ready"))
                return true;
        }
        // The child exited without reporting ready, so it stops waiting early.
        if (m_proc.state() == QProcess::NotRunning)
            break;
        // Clamped to at least 1 ms, so a nearly expired deadline still gives a short positive
        // wait.
        m_proc.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    m_error = program + " did not report ready: " + QString::fromUtf8(m_proc.readAllStandardError());
    stop();
    return false;
}

void SimProcess::stop() {
    if (m_proc.state() == QProcess::NotRunning)
        return;
    m_proc.terminate();
    // The child gets three seconds to end on SIGTERM before it is killed.
    if (!m_proc.waitForFinished(3000)) {
        m_proc.kill();
        m_proc.waitForFinished(3000);
    }
}

} // namespace tolvane::test
