/*
 * Reads a user's password entry and group list through the reentrant lookups, and switches the
 * calling process to that user. LookupUser grows its buffers until each lookup fits and fills the
 * UserAccount that DropToUser applies later. DropToUser sets the supplementary groups, then the
 * group id, then the user id, because each step gives up rights the earlier steps need, and it
 * then checks the result.
 */
#include "platform/user_account.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace kv::plat {

bool LookupUser(std::uint32_t uid, UserAccount* out) {
    if (out == nullptr) return false;
    std::vector<char> buf(16 * 1024);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
        // The buffer doubles from 16 KiB up to 1 MiB. An ERANGE at 1 MiB falls through to the
        // failure return.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return false;
        break;
    }
    UserAccount a;
    a.uid = uid;
    a.gid = pw.pw_gid;
    a.name = pw.pw_name != nullptr ? pw.pw_name : "";
    a.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
    a.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
    // A user entry without a name is treated as unknown, because getgrouplist below looks the
    // groups up by name.
    if (a.name.empty()) return false;
    int n = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        a.groups.assign(static_cast<std::size_t>(n), 0);
        int count = n;
        // When the array is too small, the size wanted is taken from count. If count did not grow,
        // n is doubled instead (32 becomes 64), with at most 8 tries and at most 65536 entries.
        if (::getgrouplist(a.name.c_str(), pw.pw_gid, a.groups.data(), &count) >= 0) {
            a.groups.resize(static_cast<std::size_t>(count));
            *out = std::move(a);
            return true;
        }
        if (count <= n) count = n * 2;
        n = count;
        if (n > 65536) break;
    }
    return false;
}

int DropToUser(const UserAccount& a) {
    const uid_t uid = static_cast<uid_t>(a.uid);
    const gid_t gid = static_cast<gid_t>(a.gid);
    if (::setgroups(a.groups.size(), a.groups.data()) != 0) return errno;
    if (::setresgid(gid, gid, gid) != 0) return errno;
    if (::setresuid(uid, uid, uid) != 0) return errno;
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::getresuid(&ru, &eu, &su) != 0 || ru != uid || eu != uid || su != uid) return EPERM;
    if (::getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) return EPERM;
    const int n = ::getgroups(0, nullptr);
    // getgroups with a size of 0 only counts the groups, and that count must equal the list just
    // installed.
    if (n < 0 || static_cast<std::size_t>(n) != a.groups.size()) return EPERM;
    // These checks run only for a non-root target, since root is allowed to regain these ids.
    if (uid != 0) {
        // Root's rights must be gone for good.
        if (::setuid(0) == 0 || ::seteuid(0) == 0) return EPERM;
        // A gid of 0 is the target group itself, so setting it again would succeed and is not
        // tested.
        if (gid != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) return EPERM;
    }
    return 0;
}

}  // namespace kv::plat
