#include "Trust.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace trust {

namespace {

std::string userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return {};
}

std::string groupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group gr{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return {};
}

// With an ACL the group bits are the mask of every named entry, so group
// write may stand for other users. A descriptor opened with O_PATH cannot be
// asked directly; its /proc name can.
bool hasExtendedAcl(int fd) {
    const ssize_t n = ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
    if (n >= 0 || errno != EBADF)
        return n > 0;
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return ::getxattr(name, "system.posix_acl_access", nullptr, 0) > 0;
}

Refusal refusalOf(Distrust why, Wanted what, std::string path, const struct stat& st) {
    Refusal r;
    r.why = why;
    r.what = what;
    r.path = std::move(path);
    r.mode = st.st_mode & 07777;
    r.uid = st.st_uid;
    r.gid = st.st_gid;
    return r;
}

std::string joined(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at)
            out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return joined(cwd, path.empty() ? "." : path);
}

// One folder of the chain walked so far, open.
struct Step {
    int fd = -1;
    std::string path;
    bool pathOnly = false; // opened with O_PATH: may be passed, not listed
    Wanted judgedAs = Wanted::Above;
};

// The open steps, closed with this object unless handed out.
class Chain {
public:
    Chain() = default;
    ~Chain() {
        for (const Step& s : m_steps)
            if (s.fd >= 0)
                ::close(s.fd);
    }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    bool empty() const { return m_steps.empty(); }
    Step& top() { return m_steps.back(); }
    void push(Step s) { m_steps.push_back(std::move(s)); }
    // "..": / stays /.
    void up() {
        if (m_steps.size() > 1) {
            ::close(m_steps.back().fd);
            m_steps.pop_back();
        }
    }
    // An absolute link: back to /.
    void toRoot() {
        while (m_steps.size() > 1)
            up();
    }
    int releaseTop() { return std::exchange(m_steps.back().fd, -1); }

private:
    std::vector<Step> m_steps;
};

std::atomic<StepHook> g_stepHook{nullptr};
std::atomic<void*> g_stepHookContext{nullptr};

// Judges the step just opened; a refusal or failure as an answer, else none.
std::optional<Fd> judgeStep(Chain& chain, Wanted wanted, const Owner& owner) {
    Step& step = chain.top();
    step.judgedAs = wanted;
    struct stat st {};
    int error = 0;
    const Distrust why = judgeFd(step.fd, wanted, owner, &st, &error);
    if (why == Distrust::LookupFailed)
        return Fd::failed(error, step.path);
    if (why == Distrust::None)
        return std::nullopt;
    // A holder refused for itself keeps its descriptor: whether an entry
    // exists in it can still be told.
    Refusal r = refusalOf(why, wanted, step.path, st);
    return wanted == Wanted::Folder ? Fd::refused(std::move(r), chain.releaseTop()) : Fd::refused(std::move(r));
}

// The kernel's own bound on links followed in one path.
constexpr int kMaxLinks = 40;

// Walks `path` (absolute) from / down on descriptors: each step is opened
// below the one above without following links and judged at once, so
// nothing below a refused folder is looked at. A link on the way is opened
// itself (O_PATH), judged by its owner (the user's or root's; another
// user's decides where it leads, so it is refused), read through that same
// descriptor, and its target walked the same way, links within it
// included. With `make`, each missing folder is made (mode 0700).
Fd walk(const std::string& path, bool make, const Owner& owner) {
    // What is left to walk, first step last.
    std::vector<std::string> left = components(path);
    std::reverse(left.begin(), left.end());
    Chain chain;
    {
        const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0)
            return Fd::failed(errno, "/");
        chain.push({root, "/", false, Wanted::Above});
        if (auto answer = judgeStep(chain, left.empty() ? Wanted::Folder : Wanted::Above, owner))
            return std::move(*answer);
    }
    int links = 0;
    while (!left.empty()) {
        const std::string name = std::move(left.back());
        left.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            chain.up();
            continue;
        }
        const bool holder = left.empty();
        const int parentFd = chain.top().fd;
        const std::string stepPath = joined(chain.top().path, name);
        if (const StepHook hook = g_stepHook.load(std::memory_order_relaxed))
            hook(parentFd, name.c_str(), g_stepHookContext.load(std::memory_order_relaxed));
        const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(parentFd, name.c_str(), O_RDONLY | flags);
        if (fd < 0 && errno == ENOENT && make) {
            if (::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST)
                return Fd::failed(errno, stepPath);
            fd = ::openat(parentFd, name.c_str(), O_RDONLY | flags);
        }
        // A folder above only needs to be passed through, which O_PATH
        // allows even where it may not be listed; the holder gets listed.
        bool pathOnly = false;
        if (fd < 0 && errno == EACCES && !holder) {
            fd = ::openat(parentFd, name.c_str(), O_PATH | flags);
            pathOnly = fd >= 0;
        }
        if (fd >= 0) {
            chain.push({fd, stepPath, pathOnly, Wanted::Above});
            if (auto answer = judgeStep(chain, holder ? Wanted::Folder : Wanted::Above, owner))
                return std::move(*answer);
            continue;
        }
        const int error = errno;
        if (error == ENOENT)
            return Fd::missing(cleanPath(path));
        if (error != ELOOP && error != ENOTDIR)
            return Fd::failed(error, stepPath);
        // Not a folder: a link to follow, or something to refuse. The link
        // itself is opened, so what is judged is what is read.
        const int linkFd = ::openat(parentFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (linkFd < 0)
            return errno == ENOENT ? Fd::missing(cleanPath(path)) : Fd::failed(errno, stepPath);
        struct stat st {};
        if (::fstat(linkFd, &st) != 0) {
            const int statError = errno;
            ::close(linkFd);
            return Fd::failed(statError, stepPath);
        }
        const Wanted wanted = holder ? Wanted::Folder : Wanted::Above;
        if (!S_ISLNK(st.st_mode)) {
            ::close(linkFd);
            // The folder wanted is not one: refused. Something else on the
            // way to it: the path names nothing, as the kernel says.
            if (!holder)
                return Fd::failed(ENOTDIR, cleanPath(path));
            return Fd::refused(refusalOf(Distrust::NotFolder, wanted, stepPath, st));
        }
        // A link that neither the user nor root made: someone else decides
        // where it leads, so it is not followed (as the kernel's
        // protected_symlinks does in sticky folders, and everywhere here).
        if (st.st_uid != owner.uid && st.st_uid != 0) {
            ::close(linkFd);
            return Fd::refused(refusalOf(Distrust::Link, wanted, stepPath, st));
        }
        if (++links > kMaxLinks) {
            ::close(linkFd);
            return Fd::failed(ELOOP, stepPath);
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(linkFd, "", target, sizeof target);
        const int readError = errno;
        ::close(linkFd);
        if (n < 0)
            return Fd::failed(readError, stepPath);
        if (n == 0 || std::size_t(n) >= sizeof target)
            return Fd::failed(n == 0 ? ENOENT : ENAMETOOLONG, stepPath);
        const std::string to(target, std::size_t(n));
        if (to[0] == '/')
            chain.toRoot();
        std::vector<std::string> more = components(to);
        left.insert(left.end(), more.rbegin(), more.rend());
    }
    // Ended on "..": the folder reached was passed through, not yet judged
    // as the holder.
    if (chain.top().judgedAs != Wanted::Folder) {
        if (chain.top().pathOnly)
            return Fd::failed(EACCES, chain.top().path);
        if (auto answer = judgeStep(chain, Wanted::Folder, owner))
            return std::move(*answer);
    }
    const std::string at = chain.top().path;
    return Fd::opened(chain.releaseTop(), at);
}

} // namespace

bool passwdWalkComplete(std::string_view conf) {
    while (!conf.empty()) {
        const std::size_t eol = std::min(conf.find('\n'), conf.size());
        std::string_view line = conf.substr(0, eol);
        conf.remove_prefix(std::min(eol + 1, conf.size()));
        line = line.substr(0, std::min(line.find('#'), line.size()));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t'))
            key.remove_prefix(1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.remove_suffix(1);
        if (key != "passwd")
            continue;
        std::string_view rest = line.substr(colon + 1);
        bool inAction = false;
        while (!rest.empty()) {
            const std::size_t at = rest.find_first_not_of(" \t");
            if (at == std::string_view::npos)
                break;
            rest.remove_prefix(at);
            // An action such as [NOTFOUND=return] changes no source.
            if (inAction || rest.front() == '[') {
                const std::size_t close = rest.find(']');
                inAction = close == std::string_view::npos;
                rest.remove_prefix(inAction ? rest.size() : close + 1);
                continue;
            }
            const std::size_t wordEnd = std::min(rest.find_first_of(" \t["), rest.size());
            const std::string_view source = rest.substr(0, wordEnd);
            rest.remove_prefix(wordEnd);
            if (source != "files" && source != "compat" && source != "systemd")
                return false;
        }
    }
    // No passwd line: glibc reads the files alone.
    return true;
}

AccountLookup AccountLookup::system() {
    AccountLookup l;
    l.user = [](uid_t uid) -> std::optional<Account> {
        std::vector<char> buffer(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        return Account{found->pw_name, found->pw_uid, found->pw_gid};
    };
    l.group = [](gid_t gid) -> std::optional<GroupEntry> {
        std::vector<char> buffer(65536);
        struct ::group gr {};
        struct ::group* found = nullptr;
        if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        GroupEntry g{found->gr_name, found->gr_gid, {}};
        for (char** m = found->gr_mem; m && *m; ++m)
            g.members.emplace_back(*m);
        return g;
    };
    l.primaryOfOthers = [](gid_t gid, uid_t uid) {
        std::string conf;
        if (const int fd = ::open("/etc/nsswitch.conf", O_RDONLY | O_CLOEXEC); fd >= 0) {
            const bool read = readAll(fd, &conf);
            ::close(fd);
            if (!read)
                return PrimaryUse::Unknown;
        } else if (errno != ENOENT) {
            return PrimaryUse::Unknown;
        }
        if (!passwdWalkComplete(conf))
            return PrimaryUse::Unknown;
        // The walk has one cursor per process: no other thread may walk
        // meanwhile (Owner::current() walks under its own lock, once).
        static std::mutex walking;
        const std::lock_guard<std::mutex> lock(walking);
        std::vector<char> buffer(16384);
        PrimaryUse answer = PrimaryUse::NoOther;
        ::setpwent();
        for (;;) {
            passwd pw{};
            passwd* entry = nullptr;
            const int rc = ::getpwent_r(&pw, buffer.data(), buffer.size(), &entry);
            if (rc == ERANGE && buffer.size() < (std::size_t(1) << 20)) {
                buffer.resize(buffer.size() * 2); // the same entry again, with room
                continue;
            }
            if (rc == ENOENT)
                break;
            if (rc != 0 || !entry) {
                answer = PrimaryUse::Unknown;
                break;
            }
            if (entry->pw_gid == gid && entry->pw_uid != uid) {
                answer = PrimaryUse::Other;
                break;
            }
        }
        ::endpwent();
        return answer;
    };
    return l;
}

Owner Owner::of(uid_t uid, const AccountLookup& lookup) {
    Owner o;
    o.uid = uid;
    const std::optional<Account> user = lookup.user ? lookup.user(uid) : std::nullopt;
    if (!user)
        return o;
    const std::optional<GroupEntry> primary = lookup.group ? lookup.group(user->gid) : std::nullopt;
    if (!primary)
        return o;
    // A user-private group, as Debian's adduser makes them: the user's
    // name, and nobody else listed in it...
    if (primary->name != user->name)
        return o;
    for (const std::string& m : primary->members)
        if (m != user->name)
            return o;
    // ...and nobody else's primary group either: an account made with
    // `useradd -g` writes with the group's bits without being listed.
    if (!lookup.primaryOfOthers || lookup.primaryOfOthers(user->gid, uid) != PrimaryUse::NoOther)
        return o;
    o.privateGroup = user->gid;
    return o;
}

Owner Owner::current() {
    // Every open of a trusted file asks for the owner; the walk of the
    // password database behind it costs, so it runs once per process (and
    // again only if the effective user changes). An account added later
    // with this group as its primary one is seen at the next start.
    static std::mutex lock;
    static std::optional<Owner> cached;
    const uid_t uid = ::geteuid();
    const std::lock_guard<std::mutex> hold(lock);
    if (!cached || cached->uid != uid)
        cached = of(uid, AccountLookup::system());
    return *cached;
}

Distrust judge(const struct stat& st, Wanted wanted, const Owner& owner, bool extendedAcl) {
    if (S_ISLNK(st.st_mode))
        return Distrust::Link;
    if (wanted != Wanted::File && !S_ISDIR(st.st_mode))
        return Distrust::NotFolder;
    if (wanted == Wanted::File && !S_ISREG(st.st_mode))
        return Distrust::NotFile;
    if (st.st_uid != owner.uid && st.st_uid != 0)
        return Distrust::OthersOwn;
    // In a sticky folder others may add entries but not rename or remove
    // ours: harmless above, not in the folder whose entries are read.
    const bool stickyAbove = wanted == Wanted::Above && (st.st_mode & S_ISVTX);
    if ((st.st_mode & S_IWOTH) && !stickyAbove)
        return Distrust::OthersWrite;
    if ((st.st_mode & S_IWGRP) && !stickyAbove) {
        const bool ownGroup = owner.privateGroup && st.st_gid == *owner.privateGroup && !extendedAcl;
        if (!ownGroup)
            return Distrust::GroupWrite;
    }
    return Distrust::None;
}

Distrust judgeFd(int fd, Wanted wanted, const Owner& owner, struct stat* st, int* error) {
    *error = 0;
    struct stat seen {};
    if (::fstat(fd, &seen) != 0) {
        *error = errno;
        return Distrust::LookupFailed;
    }
    *st = seen;
    return judge(seen, wanted, owner, (seen.st_mode & (S_IWGRP)) != 0 && hasExtendedAcl(fd));
}

std::string modeText(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

std::string ownerText(uid_t uid) {
    const std::string name = userName(uid);
    return name.empty() ? "uid " + std::to_string(uid) : name + ", uid " + std::to_string(uid);
}

std::string Refusal::reason() const {
    const std::string thing = (what == Wanted::File ? "the file " : "the folder ") + path;
    switch (why) {
    case Distrust::None: return {};
    case Distrust::NotFolder: return path + " is not a folder";
    case Distrust::NotFile: return path + " is not a regular file";
    case Distrust::Link: return path + " is a symbolic link (" + ownerText(uid) + ")";
    case Distrust::OthersOwn: return thing + " belongs to another user (" + ownerText(uid) + ")";
    case Distrust::OthersWrite: return thing + " can be written by other users (mode " + modeText(mode) + ")";
    case Distrust::LookupFailed: return path + " could not be examined";
    case Distrust::GroupWrite: {
        const std::string g = groupName(gid);
        return thing + " can be written by the group " + (g.empty() ? std::to_string(gid) : g) +
               ", which is not yours alone (mode " + modeText(mode) + ")";
    }
    }
    return {};
}

std::string Refusal::fix() const {
    if (why == Distrust::OthersWrite || why == Distrust::GroupWrite)
        return "chmod go-w " + path;
    return {};
}

std::string Refusal::explain() const {
    const std::string f = fix();
    return f.empty() ? reason() : reason() + "; fix: " + f;
}

Fd::~Fd() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Fd::Fd(Fd&& other) noexcept
    : m_state(other.m_state), m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)),
      m_refusal(std::move(other.m_refusal)), m_error(other.m_error) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_state = other.m_state;
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
        m_refusal = std::move(other.m_refusal);
        m_error = other.m_error;
    }
    return *this;
}

int Fd::release() { return std::exchange(m_fd, -1); }

Fd Fd::opened(int fd, std::string path) {
    Fd t;
    t.m_state = State::Open;
    t.m_fd = fd;
    t.m_path = std::move(path);
    return t;
}

Fd Fd::missing(std::string path) {
    Fd t;
    t.m_path = std::move(path);
    return t;
}

Fd Fd::refused(Refusal r, int fd) {
    Fd t;
    t.m_state = State::Refused;
    t.m_path = r.path;
    t.m_refusal = std::move(r);
    t.m_fd = fd;
    return t;
}

Fd Fd::failed(int error, std::string path) {
    Fd t;
    t.m_state = State::Failed;
    t.m_error = error;
    t.m_path = std::move(path);
    return t;
}

std::string cleanPath(std::string path) {
    std::string out;
    for (const std::string& part : components(path)) {
        if (part == ".")
            continue;
        out += '/';
        out += part;
    }
    if (path.empty() || path[0] != '/')
        return out.empty() ? (path.empty() ? std::string() : ".") : out.substr(1);
    return out.empty() ? "/" : out;
}

Fd openFolder(const std::string& path, const Owner& owner) {
    return walk(absolute(path.empty() ? "/" : path), false, owner);
}

Fd makeFolder(const std::string& path, const Owner& owner) {
    return walk(absolute(path.empty() ? "/" : path), true, owner);
}

void setStepHook(StepHook hook, void* context) {
    g_stepHookContext.store(context, std::memory_order_relaxed);
    g_stepHook.store(hook, std::memory_order_release);
}

Fd openFile(const Fd& folder, std::string_view name, const Owner& owner) {
    // A folder refused on the way down (or one that is not a folder) was
    // never opened: what lies below it cannot be told, only refused.
    if (folder.fd() < 0) {
        switch (folder.state()) {
        case Fd::State::Failed: return Fd::failed(folder.error(), folder.path());
        case Fd::State::Refused: return Fd::refused(folder.refusal());
        default: return Fd::missing(joined(folder.path(), name));
        }
    }
    const std::string entry(name);
    const std::string path = joined(folder.path(), name);
    if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
        return Fd::failed(EINVAL, path);
    struct stat st {};
    if (::fstatat(folder.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Fd::missing(path) : Fd::failed(errno, path);
    // A file in a folder others can change is refused for the folder's
    // sake, whatever the file itself looks like.
    if (folder.state() == Fd::State::Refused)
        return Fd::refused(folder.refusal());
    // Not blocking: a FIFO planted under the name must not hang the open.
    const int fd = ::openat(folder.fd(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            ::fstatat(folder.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            return Fd::refused(refusalOf(Distrust::Link, Wanted::File, path, st));
        }
        return errno == ENOENT ? Fd::missing(path) : Fd::failed(errno, path);
    }
    int error = 0;
    const Distrust why = judgeFd(fd, Wanted::File, owner, &st, &error);
    if (why != Distrust::None) {
        ::close(fd);
        return why == Distrust::LookupFailed ? Fd::failed(error, path)
                                             : Fd::refused(refusalOf(why, Wanted::File, path, st));
    }
    // Reads block as usual from here.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Fd::opened(fd, path);
}

Fd openFile(const std::string& path, const Owner& owner) {
    const std::size_t slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return Fd::failed(EISDIR, path);
    const Fd folder = openFolder(folderPath.empty() ? "/" : folderPath, owner);
    return openFile(folder, name, owner);
}

bool readAll(int fd, std::string* out) {
    out->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buffer, std::size_t(n));
    }
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

bool replaceFile(const Fd& folder, std::string_view name, std::string_view data, int mode) {
    if (!folder.isOpen()) {
        errno = folder.state() == Fd::State::Failed ? folder.error() : EACCES;
        return false;
    }
    const std::string entry(name);
    if (entry.empty() || entry.find('/') != std::string::npos) {
        errno = EINVAL;
        return false;
    }
    mode_t newMode = 0666;
    struct stat old {};
    if (mode >= 0) {
        newMode = mode_t(mode) & 07777;
    } else if (::fstatat(folder.fd(), entry.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        newMode = old.st_mode & 0777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        newMode &= ~mask;
    }
    // A save never hands the file to anyone.
    newMode &= ~mode_t(S_IWGRP | S_IWOTH);

    // A name nobody can guess or plant ahead: ".NAME.xxxxxxxxxxxx".
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        unsigned char random[12];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
            return false;
        temp = "." + entry + ".";
        for (unsigned char c : random)
            temp += kDigits[c % 36];
        fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    // Every step that can fail is checked, the last flush included: a writer
    // that loses the error of its final flush replaces a good file with a
    // cut one (a full disk does exactly this).
    bool ok = ::fchmod(fd, newMode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::renameat(folder.fd(), temp.c_str(), folder.fd(), entry.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlinkat(folder.fd(), temp.c_str(), 0);
        errno = error;
        return false;
    }
    // The new name itself reaches the disk with its folder.
    ::fsync(folder.fd());
    return true;
}

int execFd(int fd, char* const argv[], char* const envp[]) {
#ifdef SYS_execveat
    ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
    if (errno != ENOSYS)
        return -1;
#endif
    return ::fexecve(fd, argv, envp);
}

UserFolders UserFolders::current() {
    std::string passwdHome;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (!std::getenv("HOME") && ::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        passwdHome = found->pw_dir;
    return from([](const char* name) { return static_cast<const char*>(std::getenv(name)); }, passwdHome);
}

} // namespace trust
