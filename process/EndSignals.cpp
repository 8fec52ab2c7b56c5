/*
 * Ties SignalWatcher's socket to the Qt event loop: a QSocketNotifier on its read end calls
 * readSignal, which takes one signal number and hands it to onEnd unless stop has run. If the
 * watcher cannot start, the object begins already stopped.
 */
#include "EndSignals.h"

#include <QSocketNotifier>

namespace process {

EndSignals::EndSignals(std::function<void(int)> onEnd, std::initializer_list<int> watched, QObject* parent)
    : QObject(parent), m_watcher(watched), m_onEnd(std::move(onEnd)) {
    if (!m_watcher.isWatching()) {
        m_stopped = true;
        return;
    }
    m_notifier = new QSocketNotifier(m_watcher.fd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &EndSignals::readSignal);
}

EndSignals::~EndSignals() {
    stop();
    // Before the watcher closes the socket it watches.
    delete m_notifier;
}

void EndSignals::stop() {
    if (m_stopped)
        return;
    m_stopped = true;
    m_watcher.restoreDefaults();
    if (m_notifier)
        m_notifier->setEnabled(false);
}

void EndSignals::readSignal() {
    const int number = m_watcher.take();
    // Zero means nothing could be read.
    if (number == 0 || m_stopped)
        return;
    if (m_onEnd)
        m_onEnd(number);
}

} // namespace process
