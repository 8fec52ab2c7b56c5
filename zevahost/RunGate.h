#pragma once
// What zeva-host lets run, decided in one place apart from processes: the
// script, the interpreter its "#!" line names (and, for "#!/usr/bin/env
// NAME", the program env finds on PATH), and the zeva-notify that the notify
// script would run. Each is held to trust's rule, with every folder above
// it: a program another user can change runs as the user.
//
// What the kernel and env run next is found by name again, not through a
// descriptor; that is sound only because every folder on the way is one
// that no other user can change, and for a PATH lookup, no folder that
// comes earlier on PATH may be changed by another user either (one could
// put a program of the same name there in between).

#include "Trust.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zevahost {

// Whether a script may run, why not, and what it is told.
struct RunCheck {
    std::string state;  // empty: it may run; else "skipped" or "cannot run"
    std::string reason; // why not, with the fix
    // zeva-host's folder to tell the script (ZEVA_HOST_DIR): only when the
    // zeva-notify there passed the rule; else empty.
    std::string hostDir;

    explicit operator bool() const { return state.empty(); }
};

class RunGate {
public:
    // A "#!" interpreter that is itself a "#!" script is followed this many
    // levels (its own interpreter judged too); one more is refused.
    static constexpr int kInterpreterLevels = 1;
    // Links followed from a program's name to its file.
    static constexpr int kMaxLinks = 40;

    // path: PATH as the scripts get it (nullopt: unset, env's default);
    // hostDir: zeva-host's own folder (empty: none).
    RunGate(std::optional<std::string> path, trust::Owner owner, std::string hostDir);
    // zeva-host's own PATH and user.
    static RunGate current(std::string hostDir);

    // Whether an open, checked script may run: fd its descriptor, path its
    // name for messages, head its first bytes.
    RunCheck check(int fd, const std::string& path, std::string_view head) const;

    // The file env (and "command -v") runs for a name: a name with a slash
    // as it is, else the first PATH entry holding an executable regular
    // file of that name (an empty entry is the current folder); empty when
    // none does.
    std::string lookup(const std::string& name) const;

    // Why the program at path may not run (empty: it may): the file at the
    // end of its links, every link on the way and every folder above them
    // judged. role names it in the text ("/x/python3, named by the first
    // line"). levels: how many more "#!" levels are followed.
    std::string judgeProgram(const std::string& path, const std::string& role, int levels) const;

    // The same for what env runs under a name: what lookup() finds, and no
    // folder earlier on PATH that another user could put the name into.
    // Empty text when it may run; *found: whether there is one at all.
    // context: what names it ("named by the first line (for /usr/bin/env)").
    std::string judgeOnPath(const std::string& name, const std::string& context, int levels, bool* found) const;

    // The zeva-notify the notify script runs (beside zeva-host, else on
    // PATH; withPath false: only the one beside) judged; sets hostDir in
    // *out when the one beside zeva-host passed. Empty text when it may
    // run, or when there is none (the script says so itself).
    std::string judgeNotify(RunCheck* out, bool withPath = true) const;

    const std::string& pathVariable() const { return m_path; }

private:
    std::string judgeInterpreterOf(std::string_view head, const std::string& file, int levels) const;
    // The folder entries of PATH, in order, "" as ".".
    std::vector<std::string> pathEntries() const;

    std::string m_path;
    trust::Owner m_owner;
    std::string m_hostDir;
};

// Whether a script is the notify wrapper (or runs zeva-notify from
// zeva-host's folder as it does).
bool runsZevaNotify(std::string_view head);

} // namespace zevahost
