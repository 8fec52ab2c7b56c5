#pragma once
// The relay's requests leave the user-interface thread here: one worker
// thread sends them through the library, one after the other, in the order
// they were handed over. A hung VAziv then holds up the worker, never the
// window.
//
// Threads: push, waitIdle, takeFailures and finish belong to the thread that
// made the queue (the user-interface thread); only the library's send runs on
// the worker. Requests cross as bytes already in the locale's character set,
// so the worker touches no QString, no locale and no QObject. The library
// must be bound before the first push (PellumApi::bindSend): the worker only
// calls it.

#include "PellumApi.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <thread>

namespace relay {

class SendQueue {
public:
    // Requests that may wait for the worker besides the one it is sending.
    static constexpr int kDefaultCapacity = 1024;

    // wake runs on the worker after each send that the library refused with
    // -1, to have takeFailures called on the user-interface thread; it must
    // only post (e.g. a queued call), and it is never called once finish has
    // given up on the worker.
    SendQueue(std::shared_ptr<PellumApi> library, int capacity, std::function<void()> wake);
    // finish(0) unless finish ran.
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Hands one request over (host and request as NUL-free bytes). Waits
    // while the queue is full: nothing is dropped.
    void push(QByteArray host, QByteArray request);

    // Waits until every request handed over has been sent (or the time is
    // up); true when the queue is empty and the worker idle.
    bool waitIdle(int timeoutMs);

    // Sends refused with -1 since the last call.
    int takeFailures();

    // Stops taking requests and gives those still waiting graceMs to go
    // out. Returns how many were not delivered (waiting, or in an exchange
    // that has not ended); a worker still in an exchange is left to end it
    // on its own and then sends nothing more. Later calls return 0.
    int finish(int graceMs);

    int capacity() const;

private:
    struct Shared;
    static void work(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> m_shared;
    std::thread m_worker;
    bool m_finished = false;
};

} // namespace relay
