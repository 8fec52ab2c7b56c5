#pragma once
// The baseline of every event benchmark: the client's chat signal
// (MessageEvent) counted straight from QtDBus, with nothing of the program
// in the way; and the wait for a counter, shared by that baseline and the
// paths measured against it.

#include <QObject>
#include <QString>

namespace tolvane::bench {

class RawSignalCounter : public QObject {
    Q_OBJECT
public:
    // Counts the MessageEvent signals of the client object that owner (a
    // unique bus name) serves, until destroyed.
    explicit RawSignalCounter(const QString& owner);
    ~RawSignalCounter() override;

    const long& count() const { return m_count; }

private slots:
    void onMessage(const QString&, const QString&, const QString&, const QString&, short, const QString&);

private:
    QString m_owner;
    long m_count = 0;
};

// Runs the event loop until counter reaches target; false when timeoutMs
// passed first.
bool drainUntil(const long& counter, long target, int timeoutMs);

} // namespace tolvane::bench
