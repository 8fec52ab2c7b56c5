// vaziv-sim: stands in for VAziv's ZEVA server. See --help.

#include "VazivOptions.h"
#include "VazivServer.h"

#include "SignalWatcher.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    vaziv::VazivOptions options;
    std::string error;
    if (!options.parse(argc, argv, error)) {
        std::fprintf(stderr, "vaziv-sim: %s\nTry 'vaziv-sim --help'.\n", error.c_str());
        return vaziv::VazivServer::Failed;
    }
    if (options.help) {
        std::fputs(vaziv::VazivOptions::usage().c_str(), stdout);
        return vaziv::VazivServer::Ok;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT end the serving loop, which watches the signals' socket.
    process::SignalWatcher endSignals({SIGTERM, SIGINT});
    vaziv::VazivServer server(options);
    return server.run(endSignals.fd());
}
