#pragma once
// A POSIX access ACL written in the kernel's xattr form, for trust tests:
// no libacl needed, and the tests see exactly the entries they mean.

#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/types.h>
#include <sys/xattr.h>

namespace tolvane::test {

// Gives user `other` write access to path through a named-user entry, beside
// the mode's owner and group (rwx) and others (r-x). False where the file
// system has no ACLs.
inline bool addNamedUserAcl(const char* path, uid_t other) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    const std::uint32_t undefined = 0xFFFFFFFFu;
    const std::uint16_t rw = 7, r = 5;
    // USER_OBJ, USER (other), GROUP_OBJ, MASK, OTHER.
    const Entry entries[] = {{0x01, rw, undefined},
                             {0x02, rw, std::uint32_t(other)},
                             {0x04, rw, undefined},
                             {0x10, rw, undefined},
                             {0x20, r, undefined}};
    std::vector<char> blob(4 + sizeof entries);
    const std::uint32_t version = 2;
    std::memcpy(blob.data(), &version, 4);
    std::memcpy(blob.data() + 4, entries, sizeof entries);
    return ::setxattr(path, "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

} // namespace tolvane::test
