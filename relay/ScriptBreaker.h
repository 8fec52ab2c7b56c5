#pragma once
// Stops sending to a script that keeps timing out. Each request to a
// script that does not answer holds the relay's worker for the library's
// whole time-out, and every other script's requests wait behind it; after
// a few time-outs in a row the script is paused for a while, and its
// requests are dropped (counted) instead of sent. When the pause is over
// one request is tried: an answer ends the trouble, another time-out
// pauses the script again. Plain logic on a clock the caller gives, so
// tests drive it with a table.

#include <QByteArray>
#include <QHash>
#include <QtGlobal>

#include <optional>

namespace relay {

// A change the user hears of: a script stopped answering and is paused
// (said once, not again while it stays silent), or it answered again.
struct BreakerChange {
    enum class Kind { Paused, Answering };
    Kind kind;
    QByteArray target;

    friend bool operator==(const BreakerChange&, const BreakerChange&) = default;
};

class ScriptBreaker {
public:
    struct Options {
        int timeoutsToPause = 3;
        int pauseMs = 30000;
    };
    // Scripts tracked at once; a LIST names at most 101, but ETags change
    // over reconnects, so healthy entries are forgotten first.
    static constexpr int kMaxTracked = 512;

    ScriptBreaker() = default;
    explicit ScriptBreaker(Options options) : m_options(options) {}

    // Whether a request to target may be sent at nowMs.
    bool allows(const QByteArray& target, qint64 nowMs);
    // The outcome of a request that was sent: a change the user should
    // hear of, if any.
    std::optional<BreakerChange> record(const QByteArray& target, bool timedOut, qint64 nowMs);

    bool paused(const QByteArray& target, qint64 nowMs) const;

private:
    struct Entry {
        int timeouts = 0;  // in a row
        qint64 until = -1; // paused until then; -1: not paused
        bool announced = false;
    };
    Options m_options;
    QHash<QByteArray, Entry> m_entries;
};

} // namespace relay
