#pragma once
// A named marker: a process-wide flag that other processes can see, used only
// for whether it exists. It is an advisory flock on NAME.lock in the user's
// marker folder. The holder keeps an exclusive lock; a tester takes a shared
// lock without waiting and reads "would block" as "the marker exists". The
// lock dies with the process that holds it, so a crashed holder never leaves
// a stale marker behind. The lock file itself is never removed: removing it
// would let a second holder lock a fresh file while the first still holds the
// old, unlinked one.
//
// Only the user can make a marker: a flock can be taken by anyone who can
// open the file, so a marker counts only as a regular file owned by the user,
// that no one else may open, in a folder owned by the user that no one else
// may write to. A file or folder planted by another user (or a symlink in its
// place) is refused, whoever locks it.

#include <mutex>
#include <string>

namespace marker {

// The folder markers live in: $XDG_RUNTIME_DIR; without one, a private folder
// of the user's in the temp folder: ($TMPDIR, else /tmp)/tolvane-<uid>.
std::string markerFolder();

// markerFolder() + "/NAME.lock".
std::string markerPath(const std::string& name);

// True while some process (this one included, through a Holder) holds the
// marker. A missing lock file or folder means the marker is not there; the
// test never creates either. A file or folder that fails the ownership check
// is not there either.
bool exists(const std::string& name);

// The same test as exists(), for a caller that asks often: it keeps the
// marker file open between calls, so while the marker is held the answer
// costs one system call (a shared lock that fails) instead of several (open
// and check the folder, open and check the file, lock, close). A descriptor is
// kept only for a file that passed the ownership check. Every call still asks
// the lock afresh: a lock that can be had through the kept descriptor is
// dropped at once, and the path is then opened, checked and tested again, so a
// file that was replaced, a holder that stopped or one that started since the
// last call are all seen. The only answer the kept descriptor gives on its own
// is "held", and a held lock always belongs to a running holder. Safe to call
// from several threads at once.
class Tester {
public:
    Tester() = default;
    ~Tester();
    Tester(const Tester&) = delete;
    Tester& operator=(const Tester&) = delete;

    bool exists(const std::string& name);

private:
    std::mutex m_mutex;
    int m_fd = -1;
    std::string m_path;
};

// What an attempt to take a marker found.
enum class Acquired {
    Held,       // this holder has it now
    Busy,       // another holder keeps it
    Unavailable // no marker could be made here; see the reason
};

// Holds the marker for its lifetime.
class Holder {
public:
    Holder() = default;
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Takes the marker, creating the lock file (and the private folder) when
    // needed. A tester holds a shared lock for an instant, so a busy lock is
    // retried for a short while before this gives up. False when another
    // holder keeps it or the marker cannot be made. Acquiring another name
    // while holding one switches to the new marker only once it is held;
    // acquiring the held name again is a no-op that answers true.
    bool acquire(const std::string& name);
    // The same, telling a marker that another holder keeps from one that
    // cannot be made at all (no folder, no right to write there, a folder or
    // file that is not the user's or that others may change); then *why says
    // what went wrong, naming the path and, for another user's, its uid.
    Acquired tryAcquire(const std::string& name, std::string* why = nullptr);
    void release();
    bool held() const { return m_fd >= 0; }
    // After tryAcquire answered Unavailable because of a file, folder or
    // symlink of another user's at the marker's place: that user's uid;
    // else -1.
    long otherUser() const { return m_otherUser; }

private:
    int m_fd = -1;
    long m_otherUser = -1;
    std::string m_path;
};

} // namespace marker
