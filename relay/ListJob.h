#pragma once
// One LIST request on a thread of its own, so that a VAziv that trickles or
// withholds its reply never holds the window (the library bounds the
// exchange by its own deadline). The user-interface thread starts it, waits
// for it the way its caller chooses (an event loop that keeps the window
// going, or a plain blocking wait where there is none) and may walk away
// from it: an abandoned job ends on its own and its answer is dropped.

#include "PellumApi.h"

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QObject;

namespace relay {

class ListJob {
public:
    struct Answer {
        std::optional<qint32> result; // nothing: the export could not be reached
        QByteArray reply;             // up to the buffer's first NUL
        QString failure;              // with no result: the message for the user
    };

    // Starts the request; pellum_GetList must be bound already
    // (PellumApi::bindList). The job keeps the library until it ends.
    static std::shared_ptr<ListJob> start(std::shared_ptr<PellumApi> library, QByteArray host);

    bool done() const;
    // Blocks until the answer is there or the time is up (negative: no limit).
    bool wait(int timeoutMs = -1) const;
    // The answer; valid once done().
    Answer answer() const;

    // Runs f on context's thread once the answer is there (queued; at once
    // if it is there already). Only one is kept; forget() drops it, and must
    // be called before the context goes.
    void whenDone(QObject* context, std::function<void()> f);
    void forget();

private:
    ListJob() = default;
    void finish(Answer answer);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_doneChanged;
    bool m_done = false;
    Answer m_answer;
    QObject* m_context = nullptr;
    std::function<void()> m_then;
};

} // namespace relay
