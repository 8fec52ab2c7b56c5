#pragma once
// The running scripts: each a child process whose standard input gets one
// line per delivered payload, and whose standard output and error go to
// zeva-host's standard error, each line behind the script's name. A script
// keeps its ETag across restarts, so a relay connected to it stays
// connected; EXIT ends it and its ETag.

#include "ScriptRules.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

namespace zevahost {

class ScriptSet {
public:
    explicit ScriptSet(std::string folder);
    ~ScriptSet();
    ScriptSet(const ScriptSet&) = delete;
    ScriptSet& operator=(const ScriptSet&) = delete;

    const std::string& folder() const { return m_folder; }

    // Starts every script of the folder; complains on stderr about files
    // it refuses. False when the folder is there but refused.
    bool startAll();

    // "ETAG,CODE" of each script, in the order they were started.
    std::vector<std::string> list() const;

    enum class Posted { Queued, Dropped, NoScript };
    // Queues one line for the script with this ETag (and this code, when
    // code is not empty).
    Posted post(const std::string& etag, const std::string& code, std::string line);

    // Starts the script of that name ("ETAG,CODE" of it; the running one
    // when it runs already); empty with the reason in why when it cannot.
    std::string load(const std::string& name, std::string& why);
    // Ends the script with this ETag; false when there is none.
    bool exit(const std::string& etag);
    // The value of a property (name, code, pid, delivered, dropped, queued,
    // restarts); false for an unknown script or property.
    bool property(const std::string& etag, const std::string& code, const std::string& name, std::string& value);

    // The descriptors to watch (appended to fds), then what they showed
    // (the same entries, in the same order, after poll).
    void addPollFds(std::vector<pollfd>& fds);
    void onPoll(const pollfd* fds);
    // Reaps exited scripts and restarts those whose time has come; the
    // milliseconds until the next restart (-1: none waits).
    int tick();

    // Ends every script: SIGTERM, then SIGKILL for those still there after
    // graceMs.
    void stopAll(int graceMs);

private:
    struct Script;

    bool spawn(Script& s);
    void writeQueued(Script& s);
    void readOutput(Script& s, bool atEnd);
    void closeFds(Script& s);
    // 8 hex digits no script here has.
    std::string newEtag();
    Script* find(const std::string& etag);

    std::string m_folder;
    std::list<std::unique_ptr<Script>> m_scripts;
    std::list<std::unique_ptr<Script>> m_ending; // after EXIT, until reaped
    std::vector<std::pair<Script*, bool>> m_polled; // (script, its input) per pollfd
    std::uint32_t m_seed;
};

} // namespace zevahost
