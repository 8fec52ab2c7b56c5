#pragma once
// zeva-host's ZEVA server: one poll loop for the listener, the connections
// and the scripts, so no client and no script can hold up another.

#include "AcceptPause.h"
#include "ScriptSet.h"
#include "SocketOwner.h"
#include "ZevaServing.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>

namespace process {
class SignalWatcher;
}

namespace zevahost {

class HostServer {
public:
    // Limits on what clients may do.
    static constexpr std::size_t kMaxRequestBytes = 256u << 10;
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr int kRequestTimeoutMs = 10000;
    static constexpr int kDrainMs = 2000;

    HostServer(ScriptSet& scripts, int port) : m_scripts(scripts), m_port(port) {}

    // Takes the marker, listens, starts the scripts and serves until
    // SIGTERM or SIGINT; ends the scripts. `signals` watches those and
    // SIGCHLD, which tells when a script ended. Returns a
    // zevaserve::ExitCode.
    int run(process::SignalWatcher& signals);

    // The answer to one complete request (empty: none, close at once).
    static std::string answer(const std::string& request, ScriptSet& scripts);

private:
    struct Connection {
        // Reading: the request is not complete. QuietWaiting: it may be,
        // once nothing more comes until quietUntil. Draining: answered;
        // what the client still sends is read out until deadline.
        enum class State { Reading, QuietWaiting, Draining };

        int fd = -1;
        State state = State::Reading;
        zevaserve::RequestGatherer request{kMaxRequestBytes};
        zevaserve::Clock::time_point deadline; // the whole request, then the drain
        zevaserve::Clock::time_point quietUntil;
    };

    void serve(int listenFd, process::SignalWatcher& signals);
    // Whether the client on fd is the user's own: another local user may
    // reach the loopback port too, but gets nothing from the scripts.
    bool fromUser(int fd);
    void readFrom(Connection& c);
    void finish(Connection& c);

    ScriptSet& m_scripts;
    int m_port;
    std::list<Connection> m_connections;
    sockowner::SocketOwners m_owners;
    std::set<long> m_refusedUids;
    std::uint64_t m_untold = 0; // connections whose user could not be told
    AcceptPause m_acceptPause;
    std::uint64_t m_pauses = 0; // of the listener, for want of descriptors
};

} // namespace zevahost
