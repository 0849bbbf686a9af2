// Marks of use shared between the user's processes.
//
// A process that uses a named thing (say, a key container it holds open)
// takes a shared mark on it; a process that is about to remove the thing
// first claims it: an exclusive mark taken without waiting, which fails
// while anyone else (another process, or another descriptor of the same
// process) holds a mark. A mark is a lock on an empty file named by the
// SHA-256 of the name in the given folder (created 0700, the caller's own,
// closed to group and others as EnsurePrivateFolder says, which changes no
// folder somebody else may need; a planted link is not followed), so it ends
// with its holder, also when the holder dies. The files stay behind (the
// folder is meant to be the user's runtime folder, emptied at logout).
#pragma once

#include <string>
#include <string_view>

namespace kv::plat {

// An open descriptor carrying the lock, or -1.
using UseMarkHandle = int;

// Shared mark, waiting at most waitMs for a claim of another process to end.
// -1 when the folder or file cannot be used or the claim is still held.
UseMarkHandle TakeUseMark(const std::string& folder, std::string_view name, unsigned waitMs = 500);

// Exclusive mark without waiting: -1 when another holder exists, or when the
// mark cannot be made at all (then nobody can say the thing is unused).
UseMarkHandle ClaimUseMark(const std::string& folder, std::string_view name);

// Ends a mark (either kind); -1 is ignored.
void DropUseMark(UseMarkHandle mark);

}  // namespace kv::plat
