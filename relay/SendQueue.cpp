#include "SendQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

namespace relay {

namespace {

struct Request {
    QByteArray host;
    Outgoing out;
};

// The library's answer when an exchange ran into its time-out.
constexpr char kTimeoutReply[] = "Error:Timeout";

qint64 monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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
    SendQueueOptions options;
    std::function<void()> wake;
    ScriptBreaker breaker; // the worker's alone

    std::mutex mutex;
    std::condition_variable work;    // the worker waits for a request or the stop
    std::condition_variable changed; // the others wait for an idle worker or progress
    std::deque<Request> queue;
    qsizetype queuedBytes = 0;
    bool busy = false;      // the worker is in an exchange
    bool stopping = false;  // finish() was called: send what is there, then end
    bool abandoned = false; // finish() gave up: send nothing more, never wake
    quint64 completed = 0;  // exchanges ended, for finish() to see progress
    QueueNews news;
    int idleWaiters = 0;

    bool idle() const { return queue.empty() && !busy; }
    // Tells the user-interface thread; called with the mutex held.
    void tell() {
        if (!abandoned && wake)
            wake();
    }
};

SendQueue::SendQueue(std::shared_ptr<PellumApi> library, SendQueueOptions options, std::function<void()> wake)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->library = std::move(library);
    if (options.capacity < 1)
        options.capacity = 1;
    if (options.byteCapacity < 1)
        options.byteCapacity = 1;
    m_shared->options = options;
    m_shared->breaker = ScriptBreaker(options.breaker);
    m_shared->wake = std::move(wake);
    m_worker = std::thread([shared = m_shared] { work(shared); });
}

SendQueue::~SendQueue() { finish(0, 0); }

int SendQueue::capacity() const { return m_shared->options.capacity; }

void SendQueue::work(const std::shared_ptr<Shared>& s) {
    // The reply matters only for its time-out text; one buffer serves every
    // call.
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
            s->queuedBytes -= request.out.bytes.size();
            if (!s->breaker.allows(request.out.target, monotonicMs())) {
                ++s->news.dropped;
                ++s->completed;
                s->tell();
                s->changed.notify_all();
                continue;
            }
            s->busy = true;
        }

        reply[0] = '\0';
        QString failure;
        const std::optional<qint32> result =
            s->library->Send(request.host.constData(), request.out.bytes.constData(), reply.data(), &failure);
        // No result means the export could not be reached, which bindSend
        // ruled out before the request was handed over; any other result
        // than -1 is of no interest to the relay.
        const bool refused = result && *result == -1;
        const bool timedOut = result && *result == 0 && std::strcmp(reply.data(), kTimeoutReply) == 0;
        {
            const std::lock_guard<std::mutex> lock(s->mutex);
            s->busy = false;
            ++s->completed;
            bool news = false;
            if (refused) {
                ++s->news.failures;
                news = true;
            }
            if (const auto change = s->breaker.record(request.out.target, timedOut, monotonicMs())) {
                s->news.changes.push_back(*change);
                news = true;
            }
            if (news)
                s->tell();
            s->changed.notify_all();
        }
    }
}

bool SendQueue::offer(const QByteArray& host, std::vector<Outgoing> requests) {
    qsizetype bytes = 0;
    for (const Outgoing& r : requests)
        bytes += r.bytes.size();
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (m_shared->stopping)
            return false; // finish() ran: the program is ending
        const SendQueueOptions& o = m_shared->options;
        // A single event larger than the byte bound still goes out when
        // nothing waits: the bound is on what piles up, not on one line.
        const bool fits = m_shared->queue.size() + requests.size() <= size_t(o.capacity) &&
                          (m_shared->queue.empty() || m_shared->queuedBytes + bytes <= o.byteCapacity);
        if (!fits)
            return false;
        for (Outgoing& r : requests)
            m_shared->queue.push_back({host, std::move(r)});
        m_shared->queuedBytes += bytes;
    }
    m_shared->work.notify_one();
    return true;
}

bool SendQueue::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    return m_shared->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_shared->idle(); });
}

QueueNews SendQueue::takeNews() {
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return std::exchange(m_shared->news, QueueNews{});
}

int SendQueue::finish(int graceMs, int stallMs) {
    if (m_finished)
        return 0;
    m_finished = true;
    int lost = 0;
    bool busy = false;
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->work.notify_all();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs > 0 ? graceMs : 0);
        const auto stall = std::chrono::milliseconds(stallMs > 0 ? stallMs : 0);
        while (!m_shared->idle()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end)
                break;
            const quint64 before = m_shared->completed;
            m_shared->changed.wait_until(lock, std::min(end, now + stall),
                                         [&] { return m_shared->idle() || m_shared->completed != before; });
            if (m_shared->completed == before)
                break; // no exchange ended for stallMs: VAziv does not answer
        }
        busy = m_shared->busy;
        lost = int(m_shared->queue.size()) + (busy ? 1 : 0);
        if (lost > 0) {
            m_shared->abandoned = true;
            m_shared->queue.clear();
            m_shared->queuedBytes = 0;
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
