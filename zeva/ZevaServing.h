#pragma once
// What every ZEVA server of ours does alike (vaziv-sim, zeva-host): take
// VAziv's marker, listen on the loopback, tell when a request is complete,
// answer LIST, write an answer and read out what the client still sends.
// libc only.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace marker {
class Holder;
}

namespace zevaserve {

// The exit statuses both servers share.
enum ExitCode { Ok = 0, Failed = 1, PortInUse = 2, MarkerHeld = 3, OtherUser = 4 };

// Takes VAziv's marker into `holder`; Ok, or the status to end with after
// a line on stderr that begins with `program`.
int takeMarker(const char* program, marker::Holder& holder);

// Listens on 127.0.0.1:port (close-on-exec); Ok with the socket in fd, or
// the status to end with after a line on stderr. A port in use is named as
// another user's when that user's listener holds it.
int listenLoopback(const char* program, int port, int& fd);

// Gathers one request and tells when it is complete. A request ends at its
// first empty line (CR LF CR LF), but clients may send more right after it
// (the relay's POSTs end in five CR LF pairs): it is complete once the data
// ends in CR LF CR LF and nothing more waits, or, when something other than
// an empty line follows, once no byte has come for kQuietMs. The client's
// half-close, a full buffer or the caller's time-out complete it too.
class RequestGatherer {
public:
    static constexpr int kQuietMs = 100;

    explicit RequestGatherer(std::size_t maxBytes) : m_max(maxBytes) {}

    // Appends what arrived; bytes past the cap are dropped.
    void append(const char* data, std::size_t size);
    bool full() const { return m_text.size() >= m_max; }
    // How long to wait for more before the request counts as complete:
    // -1 as long as the caller's time-out allows (no empty line yet), 0 when
    // it is complete unless bytes are waiting already, else kQuietMs.
    int quietWaitMs() const;
    const std::string& text() const { return m_text; }

private:
    std::size_t m_max;
    std::string m_text;
    bool m_blankLineSeen = false;
};

// The request's first word ("LIST", "POST", ...), compared exactly.
std::string requestKind(const std::string& request);

// The value of the header line "NAME: value" (the first one, the blank
// after the colon optional, CR LF cut off); found false when there is none.
std::string headerValue(const std::string& request, const std::string& name, bool* found = nullptr);

// The LIST answer for scripts given as "ETAG,SCRIPTCODE": one "ETag: " line
// each, then "Connection: close"; no script: "404 Not Found".
std::string listReply(const std::vector<std::string>& scripts);

// Sends everything on a socket with send(2) and these flags (MSG_NOSIGNAL,
// MSG_DONTWAIT); false on an error.
bool sendAll(int fd, const std::string& data, int flags);
// Writes everything to a file with write(2); false on an error, with errno
// set (EIO when nothing more could be written).
bool writeAll(int fd, const std::string& data);

// Reads and drops what the client still sends, until it closes or the time
// runs out (timeoutMs < 0: no limit). Closing with unread bytes would reset
// the connection and could cost the client the end of its answer.
void drain(int fd, int timeoutMs);

using Clock = std::chrono::steady_clock;
// Milliseconds until deadline, never below 0.
int msLeft(Clock::time_point deadline);

} // namespace zevaserve
