#pragma once
// The end signals on a Qt event loop: the program is called back as from any
// other event, never inside the signal handler.

#include "SignalWatcher.h"

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace process {

class EndSignals : public QObject {
    Q_OBJECT
public:
    // Only one may exist at a time. onEnd receives the signal's number.
    explicit EndSignals(std::function<void(int signal)> onEnd,
                        std::initializer_list<int> watched = {SIGTERM, SIGINT, SIGHUP}, QObject* parent = nullptr);
    ~EndSignals() override;

    bool isWatching() const { return m_watcher.isWatching(); }

    // Back to the system's default: a further signal ends the process at
    // once (for a shutdown that hangs), and onEnd is never called again.
    void stop();

private:
    void readSignal();

    SignalWatcher m_watcher;
    std::function<void(int)> m_onEnd;
    QSocketNotifier* m_notifier = nullptr;
    bool m_stopped = false;
};

} // namespace process
