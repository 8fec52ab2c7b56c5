#pragma once
// Another local user, for tests of what the user's markers and VAziv's port
// let others do: foreign-peer run as nobody (setpriv; the tests run as root).
// No test framework and no Qt: the library's own tests link it.

#include "EnvOverride.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace tolvane::test {

class ForeignUser {
public:
    // The uid the attacker runs as.
    static constexpr uid_t kUid = 65534;

    ForeignUser();
    ~ForeignUser();
    ForeignUser(const ForeignUser&) = delete;
    ForeignUser& operator=(const ForeignUser&) = delete;

    // Whether another user can be played here: root, setpriv, the user
    // nobody. Else *why says what is missing.
    static bool available(std::string* why);

    // A folder anyone may plant into, like /tmp (mode 1777), removed with
    // this object.
    const std::string& sharedFolder() const { return m_shared; }

    // Starts foreign-peer with these arguments (and --record) as nobody and
    // waits for it to report ready. False with error() on failure.
    bool start(const std::vector<std::string>& args);
    // Sends a command line and waits for the answer line.
    bool command(const std::string& line, const std::string& answer);
    // Ends foreign-peer (it first takes in whatever is still queued for it)
    // and gives every byte any connection sent it.
    std::string finish();
    const std::string& error() const { return m_error; }

private:
    bool readLine(std::string& line, int timeoutMs);
    void kill();

    std::string m_dir;    // root's, 0711: holds the record file
    std::string m_shared; // 1777
    std::string m_record;
    std::string m_error;
    std::string m_pending;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// For its lifetime, no runtime folder: markers go to the private folder in
// the other user's shared temp folder, where they may have planted things.
class MarkersInSharedFolder {
public:
    explicit MarkersInSharedFolder(const ForeignUser& other)
        : m_runtime("XDG_RUNTIME_DIR", nullptr), m_tmpdir("TMPDIR", other.sharedFolder().c_str()) {}

private:
    EnvOverride m_runtime;
    EnvOverride m_tmpdir;
};

// The program's path in the build's output folder.
std::string binFile(const std::string& program);

} // namespace tolvane::test
