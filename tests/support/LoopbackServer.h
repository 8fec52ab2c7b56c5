#pragma once
// The one listening socket of the tests and the benchmarks: a scripted
// server on a loopback address (127.0.0.1 unless told; the ZEVA port unless
// told, 0 for a free one). It records the exact bytes each connection sent
// and answers as its script says, or leaves the connections in the accept
// queue for the caller to take and drive itself (an IRC server, a socket
// whose kernel state is under test). Every wait is on a socket or on the
// server's own state, bounded by a time-out; nothing sleeps. No test
// framework: the benchmarks link it too.

#include "Constants.h"

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::test {

// The ZEVA port; the library and vaziv-sim know no other.
using tolvane::kZevaPort;

struct ServerScript {
    enum class Action {
        Reply,           // read the request, send the chunks gapMs apart, close
        Echo,            // read the request, send it back, close
        Trickle,         // read the request, send the chunks' bytes one at a time, gapMs apart, close
        CloseAtOnce,     // close as soon as accepted, before reading
        Silent,          // read the request, never answer, wait for the client to close
        NeverRead,       // accept and hold the connection without reading
        CloseMidRequest, // read some bytes, then close with the rest unread
        FullBacklog,     // never accept, with the accept queue full: a connect stays pending
        Queue            // (at start only) never accept by itself: connections wait in the queue for take()
    };
    Action action = Action::Reply;
    std::vector<std::string> chunks; // one send each
    int gapMs = 0;                   // pause between sends: a slow server
    bool smallReceiveBuffer = false; // so a large request cannot be buffered whole
    bool held = false;               // answers wait for release(): a server that hangs
    bool countOnly = false;          // keep no bytes, only count: for long runs
    bool oneAtATime = false;         // no thread per connection: the cheapest server
};

class LoopbackServer {
public:
    static constexpr const char* kProbe = "PROBE\r\n\r\n";

    LoopbackServer() = default;
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Listens on address:port (port 0: a free one; an address with a colon
    // is IPv6) and serves every connection with the script. False (with the
    // reason in error()) when the port cannot be bound.
    bool start(ServerScript script, int port = kZevaPort, const std::string& address = "127.0.0.1");
    void stop();
    const std::string& error() const { return m_error; }
    // The port listened on: the one given, or the free one found.
    int port() const { return m_port; }

    // Listens with the script Queue: nothing is accepted until take().
    bool listen(int port = kZevaPort, const std::string& address = "127.0.0.1");
    // With the script Queue: accepts the next connection once one waits, at
    // most timeoutMs (0: only one that waits already); -1 when none came.
    // The caller owns the socket and closes it.
    int take(int timeoutMs = 10000);

    // Serves the connections accepted from now on with another script.
    void setScript(ServerScript script);
    // Lets the held answers go, now and from now on.
    void release();

    // The bytes of each finished connection, in the order they finished; waits
    // until there are at least n of them or the time-out passes.
    std::vector<std::string> waitForRequests(std::size_t n, int timeoutMs = 10000);

    // How many requests were read whole, answered or not (held, silent,
    // count only); waits until there are at least n or the time-out passes.
    int waitForArrivals(int n, int timeoutMs = 10000);
    int arrivals();

    // How many connections reached the server before now: a probe connection
    // of our own queues behind anything a call made before it. Only for the
    // scripts that answer (Reply, Echo, Trickle), which answer the probe.
    int connectionsBeforeProbe();

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    void acceptLoop();
    void serve(int fd, int sequence, const ServerScript& script);
    void read(int fd, std::string& into, bool untilBlankLine);
    bool readable(int fd);
    bool pauseMs(int ms);
    bool waitForRelease();
    void arrived();
    void finish(int sequence, std::string bytes, bool countOnly);
    void joinFinishedWorkers();

    ServerScript m_script;
    std::string m_error;
    int m_listenFd = -1;
    int m_port = -1;
    int m_fillerFd = -1;
    int m_stopRead = -1;
    int m_stopWrite = -1;
    std::thread m_acceptThread;
    std::list<Worker> m_workers;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // In the order the connections were accepted: connections served side by
    // side may end in another order than they began.
    std::vector<std::string> m_requests;
    std::vector<int> m_requestSequences;
    int m_arrivals = 0;
    int m_probes = 0;
    int m_probeSequence = -1;
    bool m_released = false;
    bool m_stopping = false;
};

// size bytes of the alphabet over and over from first ('A' or 'a'): long
// texts in which a lost or doubled stretch shows.
std::string alphabetText(std::size_t size, char first = 'A');

} // namespace tolvane::test
