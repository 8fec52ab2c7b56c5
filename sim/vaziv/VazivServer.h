#pragma once
// vaziv-sim's ZEVA server: one thread per connection, so a silent or slow
// answer never holds up the next client.

#include "VazivOptions.h"
#include "ZevaServing.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace vaziv {

class VazivServer {
public:
    enum ExitCode {
        Ok = zevaserve::Ok,
        Failed = zevaserve::Failed,
        PortInUse = zevaserve::PortInUse,
        MarkerHeld = zevaserve::MarkerHeld,
        OtherUser = zevaserve::OtherUser
    };

    explicit VazivServer(VazivOptions options);
    ~VazivServer();
    VazivServer(const VazivServer&) = delete;
    VazivServer& operator=(const VazivServer&) = delete;

    // Serves until stop(), or until stopFd (when not -1) is readable;
    // returns an ExitCode. Reports failures on stderr.
    int run(int stopFd = -1);

    // Safe from a signal handler.
    void stop();

    // The answer to one complete request.
    static std::string replyFor(const std::string& request, const VazivOptions& options);

    static constexpr int kQuietMs = zevaserve::RequestGatherer::kQuietMs;

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void serve(int listenFd);
    void handle(Connection& c);
    std::string readRequest(int fd);
    void logRequest(const std::string& request);
    bool pause(int ms); // false when stopping
    void reapConnections(bool all);

    VazivOptions m_options;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    int m_stopFd = -1;
    int m_logFd = -1;
    long m_logged = 0;
    std::mutex m_logMutex;

    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    std::list<Connection> m_connections;
};

} // namespace vaziv
