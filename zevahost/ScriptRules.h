#pragma once
// The plain rules of zeva-host's scripts, apart from processes and sockets:
// which file names are scripts, the code a script declares, its restart
// back-off and its bounded queue of lines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace zevahost {

using Clock = std::chrono::steady_clock;

// A script's name is a plain file name of the scripts folder: 1 to 64 of
// A-Z a-z 0-9 . _ -, not beginning with a dot, not ending in "~" (an
// editor's backup).
bool isScriptName(std::string_view name);

// A script code: 1 to 64 of A-Z a-z 0-9 . _ -, so it goes into a LIST line
// ("ETag: ETAG,CODE") as it is.
bool isScriptCode(std::string_view code);

// The code a script declares in its first 4 KiB: the first line holding
// "zeva-script-code:" (behind a comment sign of any language), the rest of
// the line trimmed of blanks. Without a valid declaration, the script's
// name is its code.
std::string declaredCode(std::string_view head, const std::string& name);
inline constexpr std::size_t kCodeHeadBytes = 4096;
inline constexpr const char* kCodeTag = "zeva-script-code:";

// A script's output line as it may go to a terminal: a script must not
// retitle, clear or reprogram the terminal zeva-host runs in. Every C0
// control but TAB, and DEL, becomes "\xNN"; a C1 control (U+0080 to U+009F,
// which some terminals take as ESC [ and the like) becomes "\u00NN"; a byte
// that is not part of valid UTF-8 becomes "\xNN". The rest stays as it is.
std::string visibleText(std::string_view line);

// The interpreter a script names on its "#!" first line (the word after
// "#!" and any blanks), or empty text when the first line is no such line.
std::string interpreterOf(std::string_view head);

// The program a "#!/usr/bin/env PROGRAM" line has env look up on PATH, or
// empty text (another interpreter, or env with an option first).
std::string envProgramOf(std::string_view head);

// The exit status by which a script says it cannot run as it is set up
// (EX_CONFIG of sysexits.h): starting it again would only fail again.
inline constexpr int kNotSetUpStatus = 78;

// When an exited script starts again: 1 s after its first exit, doubling
// to 60 s for each exit in a row, back to 1 s once a run lasted 60 s; and
// never more than kStartsPerMinute starts within any minute. A script that
// ended within kQuickRun of its start kQuickExitsToFail times in a row has
// used up a minute's starts on nothing: it is given up.
class RestartPolicy {
public:
    static constexpr int kStartsPerMinute = 4;
    static constexpr std::chrono::seconds kFirstDelay{1};
    static constexpr std::chrono::seconds kLongestDelay{60};
    static constexpr std::chrono::seconds kSteadyRun{60};
    static constexpr std::chrono::seconds kQuickRun{1};
    static constexpr int kQuickExitsToFail = 4;

    void started(Clock::time_point at);
    // Its process ended at `at`; true when it is to be given up.
    bool exited(Clock::time_point at);
    // The time of the next start after an exit at `at`.
    Clock::time_point nextStart(Clock::time_point at);
    // As new, for a script given up and then asked for again.
    void reset() { *this = RestartPolicy(); }

private:
    std::deque<Clock::time_point> m_starts; // the last kStartsPerMinute
    std::chrono::seconds m_delay{0};
    int m_quickExits = 0; // in a row
};

// The lines waiting for a script's standard input: at most kMaxLines lines
// and kMaxBytes bytes; a line that does not fit is dropped and counted.
class LineQueue {
public:
    static constexpr std::size_t kMaxLines = 1024;
    static constexpr std::size_t kMaxBytes = 1u << 20;

    // False (and one more drop) when the line does not fit.
    bool push(std::string line);
    bool empty() const { return m_lines.empty(); }
    std::size_t size() const { return m_lines.size(); }
    // The unwritten rest of the first line.
    std::string_view front() const;
    // n bytes of the front were written; true when that finished a line.
    bool consumed(std::size_t n);
    // Drops the rest of a partly written front line (its reader is gone; a
    // new one must not start inside a line); true when there was one.
    bool dropPartial();
    std::uint64_t dropped() const { return m_dropped; }

private:
    std::deque<std::string> m_lines;
    std::size_t m_bytes = 0;
    std::size_t m_offset = 0;
    std::uint64_t m_dropped = 0;
};

} // namespace zevahost
