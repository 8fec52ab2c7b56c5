#include "SendQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace relay {

namespace {

struct Request {
    QByteArray host;
    QByteArray bytes;
};

// A library still in use by a worker that finish() gave up on: kept loaded
// until the process ends, since unloading it would pull the code from under
// that exchange. Reachable from here, so leak checkers do not count it.
void keepLoaded(std::shared_ptr<PellumApi> library) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<PellumApi>>;
    const std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(std::move(library));
}

} // namespace

// Everything the worker touches; it holds its own reference, so a worker
// left to end an exchange on its own never reaches freed memory.
struct SendQueue::Shared {
    std::shared_ptr<PellumApi> library;
    int capacity = kDefaultCapacity;
    std::function<void()> wake;

    std::mutex mutex;
    std::condition_variable work;    // the worker waits for a request or the stop
    std::condition_variable changed; // the others wait for room or an idle worker
    std::deque<Request> queue;
    bool busy = false;      // the worker is in an exchange
    bool stopping = false;  // finish() was called: send what is there, then end
    bool abandoned = false; // finish() gave up: send nothing more, never wake
    int failures = 0;
    // Threads waiting on `changed`: the worker wakes them only when one
    // waits, and then only when what they wait for may have come, so a
    // thread waiting for the end of a long queue is not woken per request.
    int roomWaiters = 0;
    int idleWaiters = 0;

    bool idle() const { return queue.empty() && !busy; }
    bool wanted() const { return roomWaiters > 0 || (idleWaiters > 0 && idle()); }
};

SendQueue::SendQueue(std::shared_ptr<PellumApi> library, int capacity, std::function<void()> wake)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->library = std::move(library);
    m_shared->capacity = capacity > 0 ? capacity : 1;
    m_shared->wake = std::move(wake);
    m_worker = std::thread([shared = m_shared] { work(shared); });
}

SendQueue::~SendQueue() { finish(0); }

int SendQueue::capacity() const { return m_shared->capacity; }

void SendQueue::work(const std::shared_ptr<Shared>& s) {
    // The reply is of no interest to the relay; one buffer serves every call.
    std::vector<char> reply(size_t(kReplyBufferSize), '\0');
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->work.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
            if (s->abandoned || s->queue.empty())
                return;
            request = std::move(s->queue.front());
            s->queue.pop_front();
            s->busy = true;
            if (s->roomWaiters > 0)
                s->changed.notify_all(); // room for a waiting push
        }

        QString failure;
        const std::optional<qint32> result =
            s->library->Send(request.host.constData(), request.bytes.constData(), reply.data(), &failure);
        // No result means the export could not be reached, which bindSend
        // ruled out before the request was handed over; any other result
        // than -1, and every reply, is of no interest to the relay.
        const bool refused = result && *result == -1;
        {
            const std::lock_guard<std::mutex> lock(s->mutex);
            s->busy = false;
            if (refused && !s->abandoned) {
                ++s->failures;
                if (s->wake)
                    s->wake();
            }
            if (s->wanted())
                s->changed.notify_all();
        }
    }
}

void SendQueue::push(QByteArray host, QByteArray request) {
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        ++m_shared->roomWaiters;
        m_shared->changed.wait(lock,
                               [&] { return int(m_shared->queue.size()) < m_shared->capacity || m_shared->stopping; });
        --m_shared->roomWaiters;
        if (m_shared->stopping)
            return; // finish() ran: the program is ending
        m_shared->queue.push_back({std::move(host), std::move(request)});
    }
    m_shared->work.notify_one();
}

bool SendQueue::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    ++m_shared->idleWaiters;
    const bool idle =
        m_shared->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_shared->idle(); });
    --m_shared->idleWaiters;
    return idle;
}

int SendQueue::takeFailures() {
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return std::exchange(m_shared->failures, 0);
}

int SendQueue::finish(int graceMs) {
    if (m_finished)
        return 0;
    m_finished = true;
    int lost = 0;
    bool busy = false;
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->work.notify_all();
        m_shared->changed.notify_all();
        ++m_shared->idleWaiters;
        m_shared->changed.wait_for(lock, std::chrono::milliseconds(graceMs > 0 ? graceMs : 0),
                                   [&] { return m_shared->idle(); });
        --m_shared->idleWaiters;
        busy = m_shared->busy;
        lost = int(m_shared->queue.size()) + (busy ? 1 : 0);
        if (lost > 0) {
            m_shared->abandoned = true;
            m_shared->queue.clear();
            m_shared->wake = nullptr;
        }
    }
    m_shared->work.notify_all();
    if (busy) {
        // The exchange ends on its own (the library's deadline bounds it);
        // the process need not wait for it.
        keepLoaded(m_shared->library);
        m_worker.detach();
    } else {
        m_worker.join();
    }
    return lost;
}

} // namespace relay
