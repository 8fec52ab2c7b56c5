#pragma once
// What the programs trust enough to read, run or talk to, judged in one place.
// Anyone who can change a file that a program reads or runs can act as the
// user; anyone who holds a port that a program talks to can read what it
// sends. Plain C++ over POSIX: libpellum, zeva-host and the Qt programs all
// link it.
//
// The rule for a file and the folder that holds it (judge):
// - it belongs to the user or to root;
// - nobody else may write to it: no write bit for others, and no write bit
//   for the group unless the group is the user's own private group (named
//   after the user, no other members, and no other account's primary group)
//   and no extended ACL could name other users behind the group bits;
// - the folder is a folder, the file a regular file, never followed through
//   a symbolic link.
// Every folder above, from / down, is held to the same rule, with one
// difference: a sticky folder (such as /tmp) may be written by others, since
// they cannot rename or remove what is not theirs in it. So a folder of the
// user's under /tmp passes, one of another user's on the way does not.
// A symbolic link on the way to the folder is followed only when it is the
// user's or root's, and so is every link its target leads through; where
// they lead is held to the same rule. At most 40 links are followed (as
// the kernel does): more fails with ELOOP.
//
// Everything is checked on open descriptors: each folder is opened relative
// to the one above it without following links, each link on the way is
// opened itself and read through that descriptor, the file is opened
// relative to its folder, and what is read, written or run afterwards goes
// through those descriptors. Swapping a name between the check and the use
// gains nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace trust {

// An account and a group as the system's databases (NSS) list them.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0; // its primary group
};
struct GroupEntry {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

// Whether an account other than the user has a group as its primary group
// (`useradd -g`): such an account writes with the group's bits without being
// listed in it. Unknown: the password database cannot be walked in full.
enum class PrimaryUse { NoOther, Other, Unknown };

// The look-ups that decide the user's private group; tests give tables.
struct AccountLookup {
    std::function<std::optional<Account>(uid_t)> user;
    std::function<std::optional<GroupEntry>(gid_t)> group;
    // (group, user): does another account than user have group as primary?
    std::function<PrimaryUse(gid_t, uid_t)> primaryOfOthers;

    // Through NSS: getpwuid_r, getgrgid_r, and a walk of the password
    // database (setpwent/getpwent_r/endpwent). The walk counts only where
    // every passwd source in /etc/nsswitch.conf lists all its accounts
    // (files, compat, systemd); a network directory (ldap, sss, nis,
    // winbind...) may list only some, or take long, so there the answer is
    // Unknown without walking, as it is when the walk fails.
    static AccountLookup system();
};

// Whether every source on the passwd line of an nsswitch.conf text lists
// all of its accounts when walked (files, compat, systemd; no line at all
// means files).
bool passwdWalkComplete(std::string_view nsswitchConf);

// Whose files are trusted.
struct Owner {
    uid_t uid = 0;
    // The user's private group; none: any group write bit is refused.
    std::optional<gid_t> privateGroup;

    // The effective user, and its primary group when it is private to it.
    // Looked up once per process and effective user (the walk of the
    // password database costs), then served from memory.
    static Owner current();
    // The user `uid` through `lookup`: its primary group is private when
    // it bears the user's name, lists no other member, and is no other
    // account's primary group. Any look-up that fails or cannot tell
    // leaves no private group, so group write is refused.
    static Owner of(uid_t uid, const AccountLookup& lookup);
};

enum class Distrust {
    None,
    NotFolder,    // a folder was wanted
    NotFile,      // a regular file was wanted
    Link,         // a symbolic link
    OthersOwn,    // belongs to another user
    OthersWrite,  // others may write to it
    GroupWrite,   // a group shared with others may write to it
    LookupFailed, // its status could not be read: nothing was judged
};

// What a descriptor should be: the file itself, the folder that holds it,
// or a folder further up (where a sticky bit makes others' write harmless).
enum class Wanted { File, Folder, Above };

// The rule on one status. extendedAcl: the entry carries a POSIX access ACL
// beyond its mode bits.
Distrust judge(const struct stat& st, Wanted wanted, const Owner& owner, bool extendedAcl);

// The rule on an open descriptor. A failing fstat gives LookupFailed, its
// errno in *error and st untouched; *error is 0 otherwise.
Distrust judgeFd(int fd, Wanted wanted, const Owner& owner, struct stat* st, int* error);

// "0755".
std::string modeText(unsigned mode);
// "alice, uid 1000", or "uid 1000" for an unknown user.
std::string ownerText(uid_t uid);

// Why a folder or file was refused, with what the user needs to fix it.
struct Refusal {
    Distrust why = Distrust::None;
    Wanted what = Wanted::File;
    std::string path; // the entry that failed the rule
    unsigned mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    explicit operator bool() const { return why != Distrust::None; }
    // "the folder /x can be written by other users (mode 0777)".
    std::string reason() const;
    // A command that fixes it ("chmod go-w /x"), or empty text.
    std::string fix() const;
    // The reason and the fix in one phrase.
    std::string explain() const;
};

// An open descriptor of a checked folder or file, closed with this object.
class Fd {
public:
    enum class State { Open, Missing, Refused, Failed };

    Fd() = default;
    ~Fd();
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    State state() const { return m_state; }
    bool isOpen() const { return m_state == State::Open; }
    int fd() const { return m_fd; }
    // The path that was checked (links above the last entry resolved).
    const std::string& path() const { return m_path; }
    const Refusal& refusal() const { return m_refusal; }
    int error() const { return m_error; } // errno of a failure
    // The descriptor, now the caller's to close.
    int release();

    static Fd opened(int fd, std::string path);
    static Fd missing(std::string path = {});
    // A folder refused for itself keeps its descriptor, so whether an entry
    // exists in it can still be told.
    static Fd refused(Refusal r, int fd = -1);
    static Fd failed(int error, std::string path = {});

private:
    State m_state = State::Missing;
    int m_fd = -1;
    std::string m_path;
    Refusal m_refusal;
    int m_error = 0;
};

// Opens a folder and checks it and every folder above it, from / down, each
// step opened below the one above without following links and judged
// before the next. A link on the way (the user's or root's) is read and its
// target walked the same way; a link swapped in for a folder meanwhile is
// judged as a link.
Fd openFolder(const std::string& path, const Owner& owner = Owner::current());

// The same, making each missing folder on the way (mode 0700, as the XDG
// rules ask for the user's folders). An existing folder is left as it is
// and judged.
Fd makeFolder(const std::string& path, const Owner& owner = Owner::current());

// Opens the entry `name` of a checked folder for reading: Missing when
// there is no such entry (whatever the folder), Refused when the folder or
// the entry fails the rule. Never blocks on a FIFO planted under the name.
Fd openFile(const Fd& folder, std::string_view name, const Owner& owner = Owner::current());

// Both steps for a path.
Fd openFile(const std::string& path, const Owner& owner = Owner::current());

// The rest of the file; false on a read error.
bool readAll(int fd, std::string* out);

// Writes all of data; false (errno set) on an error.
bool writeAll(int fd, std::string_view data);

// Replaces the entry `name` of a checked folder with data, or leaves it as it
// was: a new temporary file (O_EXCL, O_NOFOLLOW) in the same folder, written,
// flushed to the disk, then renamed over the name, so a link planted under
// the name is replaced, never written through. mode: the new file's mode;
// -1 keeps the old file's mode (or 0666 less the umask for a new one). Write
// access for group and others is never given. False with errno set.
bool replaceFile(const Fd& folder, std::string_view name, std::string_view data, int mode = -1);

// Runs the file open on fd in place of this process (execveat with
// AT_EMPTY_PATH), so what runs is what was checked. A script with a "#!"
// line needs fd without FD_CLOEXEC: its interpreter opens it as
// /dev/fd/N. Returns only on failure (errno set). Async-signal-safe.
int execFd(int fd, char* const argv[], char* const envp[]);

// The user's folders by the XDG rules: a variable counts only when it names
// an absolute path; HOME comes from the environment, else the password file.
struct UserFolders {
    std::string home;
    std::string configHome; // $XDG_CONFIG_HOME, else HOME/.config
    std::string stateHome;  // $XDG_STATE_HOME, else HOME/.local/state
    std::string runtimeDir; // $XDG_RUNTIME_DIR, or empty

    // From the process's environment.
    static UserFolders current();
    // From a lookup, for tests; home is the fallback for HOME.
    template <typename Env>
    static UserFolders from(Env&& env, const std::string& passwdHome);
};

// For tests of the walk's races: called before each step of a folder walk
// is opened (parentFd: the folder above it, open; name: the step), so a
// test can change the tree at that very moment. None unless set; the
// programs never set it.
using StepHook = void (*)(int parentFd, const char* name, void* context);
void setStepHook(StepHook hook, void* context = nullptr);

// The folder name without trailing slashes and "." steps, for messages
// and for comparing.
std::string cleanPath(std::string path);

template <typename Env>
UserFolders UserFolders::from(Env&& env, const std::string& passwdHome) {
    auto absolute = [](const char* v) { return v && *v == '/' ? cleanPath(v) : std::string(); };
    UserFolders f;
    f.home = absolute(env("HOME"));
    if (f.home.empty() && !passwdHome.empty() && passwdHome[0] == '/')
        f.home = cleanPath(passwdHome);
    f.configHome = absolute(env("XDG_CONFIG_HOME"));
    if (f.configHome.empty() && !f.home.empty())
        f.configHome = cleanPath(f.home + "/.config");
    f.stateHome = absolute(env("XDG_STATE_HOME"));
    if (f.stateHome.empty() && !f.home.empty())
        f.stateHome = cleanPath(f.home + "/.local/state");
    f.runtimeDir = absolute(env("XDG_RUNTIME_DIR"));
    return f;
}

} // namespace trust
