#pragma once
// What `zeva-host --status` shows, apart from sockets: the host's STATUS
// answer (one "Script:" line per script, its fields joined by TAB), reading
// it back on the client's side, and the table printed from it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zevahost {

// One script as the status shows it; "-" where a field has no value.
struct ScriptStatus {
    std::string name;
    std::string code = "-";
    std::string etag = "-";
    std::string pid = "-";
    std::string state; // running, restarting in N s, paused, failed, skipped, cannot run
    std::string delivered = "0";
    std::string dropped = "0";
    std::string restarts = "0";
    std::string lastExit = "-"; // "status 3", "signal 9"
    std::string reason = "-";   // why it is in that state, in words

    bool operator==(const ScriptStatus&) const = default;
};

// "restarting in N s" for a restart `left` from now, N rounded up.
std::string restartingText(std::chrono::milliseconds left);
// How a process ended, from its wait status: "status 3", "signal 9".
std::string exitText(int waitStatus);

// The STATUS answer: "200 OK", then a "Script:" line per script.
std::string statusReply(const std::vector<ScriptStatus>& scripts);

// The scripts of a STATUS answer. False, with what was wrong in `error`,
// when it is not one: no "200 OK" first, or a "Script:" line without its
// fields.
bool parseStatusReply(const std::string& reply, std::vector<ScriptStatus>& scripts, std::string& error);

// The table: a head line, then one line per script in aligned columns, the
// reason last; control characters shown as text.
std::string statusTable(const std::vector<ScriptStatus>& scripts);

} // namespace zevahost
