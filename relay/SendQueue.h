#pragma once
// The relay's requests leave the user-interface thread here: one worker
// thread sends them through the library, one after the other, in the order
// they were handed over. A hung VAziv then holds up the worker, never the
// window: handing over never waits. When the queue is full (in requests or
// in bytes) an event's requests are refused whole and counted as dropped;
// requests for a script that the breaker has paused are dropped by the
// worker and counted too.
//
// Threads: offer, waitIdle, the take* calls and finish belong to the thread
// that made the queue (the user-interface thread); only the library's send
// runs on the worker. Requests cross as bytes already in the locale's
// character set, so the worker touches no QString, no locale and no
// QObject. The library must be bound before the first offer
// (PellumApi::bindSend): the worker only calls it.

#include "PellumApi.h"
#include "ScriptBreaker.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace relay {

// One POST request and the script it goes to (its ETag, as the breaker
// knows it; empty in KTW single mode is fine: it is still one script).
struct Outgoing {
    QByteArray target;
    QByteArray bytes;
};

// What the worker has to tell the user-interface thread since the last take.
struct QueueNews {
    int failures = 0; // sends the library refused with -1
    int dropped = 0;  // requests dropped for a paused script
    std::vector<BreakerChange> changes;

    bool empty() const { return failures == 0 && dropped == 0 && changes.empty(); }
};

// Requests that may wait for the worker by default (README states it).
inline constexpr int kDefaultQueueCapacity = 1024;

struct SendQueueOptions {
    // Requests that may wait for the worker besides the one it is sending.
    int capacity = kDefaultQueueCapacity;
    // Bytes those waiting requests may hold together: a hostile IRC line
    // is relayed whole, so the count alone would not bound the memory.
    qsizetype byteCapacity = qsizetype(16) * 1024 * 1024;
    ScriptBreaker::Options breaker;
};

class SendQueue {
public:
    static constexpr int kDefaultCapacity = kDefaultQueueCapacity;

    // wake runs on the worker whenever there is news for takeNews; it must
    // only post (e.g. a queued call), and it is never called once finish
    // has given up on the worker.
    SendQueue(std::shared_ptr<PellumApi> library, SendQueueOptions options, std::function<void()> wake);
    // finish(0, 0) unless finish ran.
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Hands one event's requests over, all or none, without waiting: false
    // when they do not fit (or the queue has finished); nothing is queued
    // then.
    bool offer(const QByteArray& host, std::vector<Outgoing> requests);

    // Waits until every request handed over has been sent (or the time is
    // up); true when the queue is empty and the worker idle.
    bool waitIdle(int timeoutMs);

    QueueNews takeNews();

    // Stops taking requests and lets those still waiting go out while the
    // worker makes progress: it gives up once graceMs have passed in all,
    // or once no exchange has ended for stallMs (a hung VAziv would
    // otherwise hold the end of the program). Returns how many were not
    // delivered (waiting, or in an exchange that has not ended); a worker
    // still in an exchange is left to end it on its own and then sends
    // nothing more. Later calls return 0.
    int finish(int graceMs, int stallMs);

    int capacity() const;

private:
    struct Shared;
    static void work(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> m_shared;
    std::thread m_worker;
    bool m_finished = false;
};

} // namespace relay
