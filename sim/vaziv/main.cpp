// vaziv-sim: stands in for VAziv's ZEVA server. See --help.

#include "VazivOptions.h"
#include "VazivServer.h"

#include <csignal>
#include <cstdio>

namespace {

vaziv::VazivServer* g_server = nullptr;

void onSignal(int) {
    if (g_server)
        g_server->stop();
}

} // namespace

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
    vaziv::VazivServer server(options);
    g_server = &server;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    const int rc = server.run();
    g_server = nullptr;
    return rc;
}
