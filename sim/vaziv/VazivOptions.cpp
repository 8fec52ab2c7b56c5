/*
 * Turns vaziv-sim's argv into a VazivOptions and holds its usage text. parse walks the arguments
 * once: those beginning with "--" are options, a lone "--" ends the options, and everything else
 * is a script. Numeric values are checked through toNumber. When an option is given twice, the
 * later value overwrites the earlier one. usage builds the help text from the marker and default
 * port constants.
 */
#include "VazivOptions.h"

#include <cerrno>
#include <cstdlib>

namespace vaziv {

namespace {

// Accepts only a whole decimal number within [low, high]. "80" passes, while "80x" and
// "99999999999999999999" (errno is ERANGE) fail. Leading spaces and a plus sign are still
// accepted, since strtoll skips and reads them.
bool toNumber(const std::string& text, long long low, long long high, long long& out) {
    // This check is needed because strtoll on "" leaves end at the terminator and returns 0, which
    // would otherwise count as a valid zero.
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    out = v;
    return true;
}

} // namespace

bool VazivOptions::parse(int argc, char** argv, std::string& error) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Anything that is not an option is a script, such as "abc,1". A lone "-" is also a
        // script, but "-p" is rejected as an unknown option. After "--", even "-p" and "--port"
        // are kept as scripts.
        if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
                error = "unknown option " + arg;
                return false;
            }
            scripts.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        // "--port=8080" splits into arg "--port" and value "8080". "--log=" sets hasValue with an
        // empty value, which --log then rejects. Error messages name arg after the cut, without
        // the value.
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        // Without "=", the next argument is taken as the value whatever it looks like, so "--log
        // --silent" logs to a file named "--silent".
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        // Flags accept no "=value", so "--silent=1" is an error.
        auto noValue = [&]() -> bool {
            if (hasValue)
                error = arg + " takes no value";
            return !hasValue;
        };
        long long n = 0;
        if (arg == "--help") {
            if (!noValue())
                return false;
            help = true;
        } else if (arg == "--silent") {
            if (!noValue())
                return false;
            silent = true;
        } else if (arg == "--close") {
            if (!noValue())
                return false;
            closeEarly = true;
        } else if (arg == "--no-listen") {
            if (!noValue())
                return false;
            noListen = true;
        } else if (arg == "--log") {
            if (!takeValue())
                return false;
            if (value.empty()) {
                error = "--log needs a file name";
                return false;
            }
            logPath = value;
        } else if (arg == "--port") {
            if (!takeValue())
                return false;
            if (!toNumber(value, 1, 65535, n)) {
                error = "--port needs a number from 1 to 65535, not '" + value + "'";
                return false;
            }
            port = static_cast<int>(n);
        } else if (arg == "--slow") {
            if (!takeValue())
                return false;
            // The upper bound, one hour in milliseconds, keeps the value within int for slowMs.
            if (!toNumber(value, 0, 3600 * 1000, n)) {
                error = "--slow needs milliseconds from 0 to 3600000, not '" + value + "'";
                return false;
            }
            slowMs = static_cast<int>(n);
        } else if (arg == "--reply-size") {
            if (!takeValue())
                return false;
            if (!toNumber(value, 0, 1LL << 30, n)) {
                error = "--reply-size needs a byte count from 0 to 1073741824, not '" + value + "'";
                return false;
            }
            replySize = n;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    // This is checked after the loop, so the order of the two flags does not matter.
    if (silent && closeEarly) {
        error = "--silent and --close exclude each other";
        return false;
    }
    return true;
}

std::string VazivOptions::usage() {
    // The raw string pieces are joined with the marker name and the default port, so the text
    // shows the compiled-in port even when --port is given.
    const std::string marker = tolvane::kVAzivMarker;
    const std::string port = std::to_string(tolvane::kZevaPort);
    return R"(Usage: vaziv-sim [options] [ETAG,SCRIPTCODE ...]

Stands in for VAziv: holds the marker ")" +
           marker + R"(" while it runs and
serves ZEVA on 127.0.0.1, port )" +
           port + R"(. Prints a line "ready" on stdout once it
listens (with --no-listen: once it holds the marker). Ends cleanly on SIGTERM
or SIGINT.

Each positional argument is one script. A LIST request is answered with one
line "ETag: " ARG CR LF per script (the argument as given, normally
ETAG,SCRIPTCODE), then "Connection: close" CR LF; with no scripts the answer
is "404 Not Found" CR LF. POST, PROPERTY, LOAD and EXIT are answered with
"200 OK" CR LF, anything else with "400 Bad Request" CR LF. The request kind
is the request's first word, compared exactly. After the answer the server
closes the connection.

When a request is complete: a request ends at its first empty line (CR LF
CR LF), but clients may send more right after it (the relay's POST requests
end in five CR LF pairs). So the server reads on until the data it holds ends
in CR LF CR LF and no more bytes are waiting; if something other than an empty
line follows, it waits until no byte has come for 100 ms. The client
half-closing its side also completes a request. Whatever the client sends
after that is read and dropped, so no connection is reset. A connection that
sends no complete request within 30 s is answered as it stands; a request
stops growing at 16 MiB.

Options:
  --port N          listen on port N instead of )" +
           port + R"( (1 to 65535)
  --log FILE        empty FILE at start, then log every request to it before
                    answering it, as the record header line
                    "REQUEST <n> <length>" LF, the <length> raw bytes
                    received, and LF (n counts from 1); sim/vaziv/VazivLog.h
                    reads it back
  --slow MS         wait MS milliseconds before each answer
  --silent          read and log each request, never answer; the connection
                    stays open until the client closes it
  --close           read and log each request, then close without answering
  --reply-size N    answer every request with N bytes of text instead: byte i
                    is 'a' + i % 26 (a, b, ... z, a, ...)
  --no-listen       hold the marker but serve nothing
  --help            show this text

Exit status: 0 after SIGTERM/SIGINT or --help; 1 for a bad command line or a
failure to serve (including a marker that cannot be created); 2 when the
port is already in use; 3 when the marker is held by another process
(another VAziv is running); 4 when the port or the marker's place is held by
another user (the message names the uid).
)";
}

} // namespace vaziv
