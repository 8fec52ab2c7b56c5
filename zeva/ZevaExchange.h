#pragma once
// One ZEVA exchange: connect to the ZEVA port of a host, send one request, read
// the reply until the server closes the connection.

#include "ReplyText.h"

#include <string>

namespace zeva {

class ZevaExchange {
public:
    static constexpr int kChunkBytes = 10000;
    static constexpr int kConnectTimeoutMs = 3000;
    // A send or receive that makes no progress for this long ends the exchange.
    static constexpr int kStallTimeoutMs = 5000;
    // The whole exchange, from the start of the connect to the server's
    // close, ends after this long even while bytes keep trickling in.
    static constexpr int kDeadlineMs = 15000;

    static constexpr const char* kDefaultHost = "127.0.0.1";

    static constexpr const char* kNotAlive = "Error: VAziv Is Not Alive";
    static constexpr const char* kInvalidSocket = "Error:Invalid Socket";
    static constexpr const char* kDnsFailure = "Error:DNS Failure";
    static constexpr const char* kConnectFailure = "Error:Server Connection Failure";
    static constexpr const char* kTransmitFailure = "Error:Transmit Failure";
    static constexpr const char* kTimeout = "Error:Timeout";
    // A loopback address where the listener on the port, or the process that
    // took this connection, is another user's (or nobody can say whose).
    static constexpr const char* kNotOwned = "Error:Server Not Owned By User";

    // NULL, "", "127.0.0.1" and "localhost", compared exactly.
    static bool isLocalHost(const char* host);
    static bool vazivAlive();

    // Runs the exchange for a request text without its closing CR LF CR LF
    // and leaves the reply, or an error text, in reply.
    static void run(const char* host, std::string request, ReplyText& reply);
};

} // namespace zeva
