/*
 * Formats and parses the STATUS reply and prints it as a table. Every direction walks the same
 * fieldsOf list of ScriptStatus members, so a field's place on a "Script:" line is its place in
 * that list. statusReply flattens each value onto one line, parseStatusReply splits the lines back
 * at TABs, and statusTable pads every column but the last to its widest value.
 */
#include "HostStatus.h"

#include "ScriptRules.h"

#include <algorithm>
#include <array>

#include <sys/wait.h>

namespace zevahost {

namespace {

constexpr std::size_t kFields = 10;
constexpr const char* kLineTag = "Script: ";

// This order is both the wire order and the column order; kFields must match its length.
std::array<std::string ScriptStatus::*, kFields> fieldsOf() {
    return {&ScriptStatus::name,     &ScriptStatus::code,      &ScriptStatus::etag,    &ScriptStatus::pid,
            &ScriptStatus::state,    &ScriptStatus::delivered, &ScriptStatus::dropped, &ScriptStatus::restarts,
            &ScriptStatus::lastExit, &ScriptStatus::reason};
}

// A field goes on one line between TABs whatever it holds (a folder's name
// may hold both).
std::string oneField(const std::string& value) {
    std::string out = value.empty() ? std::string("-") : value;
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    return out;
}

} // namespace

std::string restartingText(std::chrono::milliseconds left) {
    // Rounds up to whole seconds and never goes below 0: 1001 ms gives 2 s, 1000 ms gives 1 s, and
    // -2000 ms gives (-1001)/1000 = -1, clamped to 0.
    const long long s = std::max(0LL, static_cast<long long>((left.count() + 999) / 1000));
    return "restarting in " + std::to_string(s) + " s";
}

std::string exitText(int waitStatus) {
    if (WIFSIGNALED(waitStatus))
        return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "status " + std::to_string(WEXITSTATUS(waitStatus));
}

std::string statusReply(const std::vector<ScriptStatus>& scripts) {
    std::string out = "200 OK\r\n";
    for (const ScriptStatus& s : scripts) {
        out += kLineTag;
        bool first = true;
        for (auto field : fieldsOf()) {
            out += first ? "" : "\t";
            out += oneField(s.*field);
            first = false;
        }
        out += "\r\n";
    }
    return out;
}

bool parseStatusReply(const std::string& reply, std::vector<ScriptStatus>& scripts, std::string& error) {
    scripts.clear();
    if (reply.rfind("200 OK\r\n", 0) != 0) {
        const std::string first = reply.substr(0, reply.find("\r\n"));
        error = first.empty() ? "an empty answer" : "the answer " + visibleText(first.substr(0, 80));
        return false;
    }
    // 8 skips the "200 OK\r\n" line already checked; a last line without CRLF ends at the reply's
    // end.
    for (std::size_t at = 8; at < reply.size();) {
        std::size_t eol = reply.find("\r\n", at);
        if (eol == std::string::npos)
            eol = reply.size();
        const std::string line = reply.substr(at, eol - at);
        at = eol + 2;
        if (line.rfind(kLineTag, 0) != 0)
            continue; // a later version's lines
        ScriptStatus s;
        std::size_t from = std::char_traits<char>::length(kLineTag);
        std::size_t n = 0;
        for (auto field : fieldsOf()) {
            if (from > line.size())
                break;
            // The last field takes the rest of the line, TABs included.
            const std::size_t tab = n + 1 < kFields ? line.find('\t', from) : std::string::npos;
            s.*field = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
            // Past the last TAB, from becomes size + 1, which stops the loop at the next field:
            // "Script: a\tb" fills name and code, then n is 2 and the line is rejected.
            from = tab == std::string::npos ? line.size() + 1 : tab + 1;
            ++n;
        }
        if (n != kFields || s.name.empty()) {
            error = "a script line without its " + std::to_string(kFields) + " fields";
            return false;
        }
        scripts.push_back(std::move(s));
    }
    return true;
}

std::string statusTable(const std::vector<ScriptStatus>& scripts) {
    const ScriptStatus head{"NAME",      "CODE",    "ETAG",     "PID",       "STATE",
                            "DELIVERED", "DROPPED", "RESTARTS", "LAST EXIT", "REASON"};
    std::vector<ScriptStatus> rows{head};
    for (const ScriptStatus& s : scripts) {
        ScriptStatus shown;
        for (auto field : fieldsOf())
            shown.*field = visibleText(s.*field);
        rows.push_back(std::move(shown));
    }
    const auto fields = fieldsOf();
    std::array<std::size_t, kFields> width{};
    // The last column, the reason, is left out of the widths and printed unpadded.
    for (const ScriptStatus& r : rows)
        for (std::size_t i = 0; i + 1 < kFields; ++i)
            width[i] = std::max(width[i], (r.*fields[i]).size());
    std::string out;
    for (const ScriptStatus& r : rows) {
        for (std::size_t i = 0; i + 1 < kFields; ++i) {
            const std::string& v = r.*fields[i];
            // Each padded column is followed by two spaces: "ab" in a column 4 wide gets four
            // spaces.
            out += v + std::string(width[i] - v.size() + 2, ' ');
        }
        out += r.*fields[kFields - 1] + "\n";
    }
    return out;
}

} // namespace zevahost
