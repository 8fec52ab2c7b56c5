#pragma once
// Command line of vaziv-sim.

#include "Constants.h"

#include <string>
#include <vector>

namespace vaziv {

struct VazivOptions {
    int port = tolvane::kZevaPort;
    std::string logPath;              // empty: no log
    std::vector<std::string> scripts; // "ETAG,SCRIPTCODE", written after "ETag: " as given
    int slowMs = 0;                   // delay before each answer
    bool silent = false;              // accept and read, never answer
    bool closeEarly = false;          // read, then close without answering
    long long replySize = -1;         // >= 0: answer every request with this many bytes
    bool noListen = false;            // hold the marker only
    bool help = false;

    // Fills the options from argv; on a bad command line returns false and
    // leaves the reason in error.
    bool parse(int argc, char** argv, std::string& error);

    static std::string usage();
};

} // namespace vaziv
