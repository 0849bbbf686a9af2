// A user of the password database and the complete change of a process to
// that user (for the children that the token service starts for users).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv::plat {

struct UserAccount {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups;  // supplementary groups (initgroups' list), primary group included
};

// The user's entry and group list; false when the user is unknown.
bool LookupUser(std::uint32_t uid, UserAccount* out);

// Changes the calling process to the user completely: supplementary groups,
// group, user (real, effective and saved), then checks that all took and
// that root's rights cannot be taken back. 0, or an errno value (EPERM when a
// check fails). Async-signal-safe: meant for a child between fork and exec;
// the account is prepared before the fork.
int DropToUser(const UserAccount& account);

}  // namespace kv::plat
