/*
 * Counts the MessageEvent signals that one bus owner sends, from construction until destruction,
 * and waits on such a count. The slot only increments m_count. drainUntil reads any counter by
 * reference, so it sees increments made by slots that run inside its processEvents calls.
 */
#include "RawSignalCounter.h"

#include "Operations.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QTimer>

namespace tolvane::bench {
namespace {

const char* const kSlot = SLOT(onMessage(QString, QString, QString, QString, short, QString));

} // namespace

RawSignalCounter::RawSignalCounter(const QString& owner) : m_owner(owner) {
    QDBusConnection::sessionBus().connect(m_owner, QLatin1String(host::bus::Path), QLatin1String(host::bus::Interface),
                                          QStringLiteral("MessageEvent"), this, kSlot);
}

RawSignalCounter::~RawSignalCounter() {
    // Passes the same owner, path, interface, name and slot text as the constructor, so this
    // removes the match the constructor added.
    QDBusConnection::sessionBus().disconnect(m_owner, QLatin1String(host::bus::Path),
                                             QLatin1String(host::bus::Interface), QStringLiteral("MessageEvent"), this,
                                             kSlot);
}

void RawSignalCounter::onMessage(const QString&, const QString&, const QString&, const QString&, short,
                                 const QString&) {
    ++m_count;
}

bool drainUntil(const long& counter, long target, int timeoutMs) {
    // Wakes the wait now and then, so a deadline is seen on a quiet bus.
    QTimer wake;
    wake.start(50);
    QDeadlineTimer deadline(timeoutMs);
    while (counter < target && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Tests the counter, not the deadline, so a target reached just as time runs out still returns
    // true.
    return counter >= target;
}

} // namespace tolvane::bench
