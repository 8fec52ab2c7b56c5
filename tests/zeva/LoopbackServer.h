#pragma once
// A scripted ZEVA server on 127.0.0.1 for the library's tests: it records the
// exact bytes each connection sent and answers as its script says.

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zevatest {

struct ServerScript {
    enum class Action {
        Reply,          // read the request, send the chunks, close
        Echo,           // read the request, send it back, close
        CloseAtOnce,    // close as soon as accepted, before reading
        Silent,         // read the request, never answer, wait for the client to close
        NeverRead,      // accept and hold the connection without reading
        CloseMidRequest // read some bytes, then close with the rest unread
    };
    Action action = Action::Reply;
    std::vector<std::string> chunks; // one send each
    int gapMs = 0;                   // pause between chunks: a slow server
    bool smallReceiveBuffer = false; // so a large request cannot be buffered whole
};

class LoopbackServer {
public:
    static constexpr int kZevaPort = 21923;
    static constexpr const char* kProbe = "PROBE\r\n\r\n";

    LoopbackServer() = default;
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Listens and serves every connection with the script. False (with the
    // reason in error()) when the port cannot be bound.
    bool start(ServerScript script, int port = kZevaPort);
    void stop();
    const std::string& error() const { return m_error; }

    // The bytes of each finished connection, in the order they finished; waits
    // until there are at least n of them or the time-out passes.
    std::vector<std::string> waitForRequests(std::size_t n, int timeoutMs = 10000);

    // How many connections reached the server before now: a probe connection
    // of our own queues behind anything a call made before it. Only for the
    // Reply and Echo scripts, which answer the probe.
    int connectionsBeforeProbe();

private:
    void acceptLoop();
    void serve(int fd, int sequence);
    std::string readRequest(int fd);
    void readUntilClosed(int fd, std::string& into);
    bool pauseMs(int ms);
    void finish(int sequence, std::string bytes);

    ServerScript m_script;
    std::string m_error;
    int m_listenFd = -1;
    int m_stopRead = -1;
    int m_stopWrite = -1;
    std::thread m_acceptThread;
    std::list<std::thread> m_workers;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_requests;
    int m_accepted = 0;
    int m_probeSequence = -1;
};

} // namespace zevatest
