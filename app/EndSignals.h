#pragma once
// SIGTERM, SIGINT and SIGHUP end the program as closing its window does. The
// signal handler only writes the signal's number into a socket; the event
// loop reads it and calls the program back, so the shutdown runs as any
// other handler, never inside the signal handler.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace app {

class EndSignals : public QObject {
    Q_OBJECT
public:
    // Only one may exist at a time. onEnd receives the signal's number.
    explicit EndSignals(std::function<void(int signal)> onEnd, QObject* parent = nullptr);
    ~EndSignals() override;

    // Back to the system's default: a further signal ends the process at
    // once (for a shutdown that hangs), and onEnd is never called again.
    void stop();

private:
    void readSignal();

    std::function<void(int)> m_onEnd;
    QSocketNotifier* m_notifier = nullptr;
    bool m_stopped = false;
};

} // namespace app
