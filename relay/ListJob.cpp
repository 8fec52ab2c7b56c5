/*
 * Runs the library call on a detached thread that shares the job through shared_ptr, so the job
 * outlives a caller that drops its pointer. The thread hands the answer to finish(), which stores
 * it under the mutex, wakes any wait() and posts the one callback registered through whenDone().
 * All job state is guarded by m_mutex.
 */
#include "ListJob.h"

#include <QMetaObject>
#include <QObject>

#include <cstring>
#include <thread>
#include <vector>

namespace relay {

std::shared_ptr<ListJob> ListJob::start(std::shared_ptr<PellumApi> library, QByteArray host) {
    // Plain new, because the constructor is private to the class and make_shared cannot reach it.
    std::shared_ptr<ListJob> job(new ListJob);
    std::thread([job, library = std::move(library), host = std::move(host)] {
        std::vector<char> buffer(size_t(kReplyBufferSize), '\0');
        Answer answer;
        answer.result = library->GetList(host.constData(), buffer.data(), &answer.failure);
        const void* nul = std::memchr(buffer.data(), '\0', buffer.size());
        // With no NUL in the buffer the whole 64000 bytes are taken as the reply.
        const size_t n = nul ? size_t(static_cast<const char*>(nul) - buffer.data()) : buffer.size();
        answer.reply = QByteArray(buffer.data(), qsizetype(n));
        job->finish(std::move(answer));
    }).detach();
    return job;
}

void ListJob::finish(Answer answer) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = std::move(answer);
    m_done = true;
    m_doneChanged.notify_all();
    // Posted while the lock is held: the waiting side clears m_then under
    // the same lock before its context may go, and a posted call to an
    // object that is deleted later is dropped with it.
    if (m_then && m_context)
        QMetaObject::invokeMethod(m_context, std::move(m_then), Qt::QueuedConnection);
    // Cleared after posting, so the callback runs at most once.
    m_then = nullptr;
    m_context = nullptr;
}

bool ListJob::done() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

bool ListJob::wait(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs < 0) {
        // The predicate re-checks m_done, so a spurious wakeup does not end the wait early.
        m_doneChanged.wait(lock, [this] { return m_done; });
        return true;
    }
    return m_doneChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done; });
}

ListJob::Answer ListJob::answer() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_answer;
}

void ListJob::whenDone(QObject* context, std::function<void()> f) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_done) {
        // Already done: posted at once and not stored, so a later finish cannot run it again.
        QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection);
        return;
    }
    // Replaces any callback registered before.
    m_context = context;
    m_then = std::move(f);
}

void ListJob::forget() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_then = nullptr;
    m_context = nullptr;
}

} // namespace relay
