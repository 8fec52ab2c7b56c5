#pragma once
#include <QProcess>
#include <QString>
#include <QStringList>

namespace tolvane::test {

// Path of a program built into the shared output folder (TOLVANE_BIN_DIR,
// set by CTest for every test; else the folder of the running program).
QString binPath(const QString& program);

// A stand-in (kavori-sim, vaziv-sim) run as a child process. Stand-ins print
// a line beginning with "ready" on stdout once they serve; start() waits for
// it. The child is killed when this object goes away.
class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Returns false (with the child's output in error()) when the child did
    // not report ready within the time-out.
    bool start(const QString& program, const QStringList& args, int timeoutMs = 10000);
    void stop();
    bool running() const { return m_proc.state() != QProcess::NotRunning; }
    QString error() const { return m_error; }
    QProcess& process() { return m_proc; }

private:
    QProcess m_proc;
    QString m_error;
};

} // namespace tolvane::test
