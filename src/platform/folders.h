// Well-known folders. Every folder is returned with a trailing '/'.
#pragma once

#include <cstdint>
#include <string>

namespace kv::plat {

// The log folder (the suite's "C:\kvsoft\"): $KVSOFT_LOG_DIR, else
// $XDG_STATE_HOME/kvsoft/, else ~/.local/state/kvsoft/. Never created here:
// when it does not exist callers write nothing.
std::string LogFolder();

// The user's data folder: $XDG_DATA_HOME/, else ~/.local/share/.
std::string UserDataFolder();

// The temporary folder: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.
std::string TempFolder();

// The folder holding the simulated tokens: $KVSOFT_TOKEN_DIR, else
// $XDG_RUNTIME_DIR/kvsoft/tokens/, else /tmp/kvsoft-<uid>/tokens/.
std::string TokenFolder();

// TokenFolder() when it may be used. A folder given by $KVSOFT_TOKEN_DIR is
// taken as it stands, as long as SharedFolderProblem finds nothing wrong
// with it; one that is found (the two other forms) must be the caller's own,
// as CheckFoundFolder says. Empty, with *problem naming the folder, when it
// is refused. create: make missing parts (0700).
std::string UsableTokenFolder(bool create, std::string* problem);

// Why a folder that several users may share (a token folder, the lock folder
// of real tokens) may not be used: others may write it, or its group may
// write it without the sticky bit (then any member could remove or replace
// what another one keeps there, say a token's sockets or a mutex file that
// somebody holds). Empty when usable or missing.
std::string SharedFolderProblem(const std::string& folder);

// The folder where only root can make anything: the token service's relay
// socket and instance lock, root's own objects, and the folders the service
// makes for users without a runtime folder ("users/<uid>/"). Every member of
// the relay group must be able to enter it (0755 as packaged): no process of
// the suite changes its mode or owner.
inline constexpr char kServiceFolder[] = "/run/kvsoft";

// The folder of the caller's own named objects (its LogPinMapping, the
// private half of the DeviceMutexes it shares with other users, a service's
// relay socket when it is not root): one that no other user can make,
// replace or write. Root's is /run/kvsoft/ (made 0755 when missing; refused,
// never changed, when others may write it). Another
// user's is the first of $XDG_RUNTIME_DIR/kvsoft/ (when that variable is
// set), /run/user/<uid>/kvsoft/ (when /run/user/<uid> is the user's),
// /run/kvsoft/users/<uid>/ (when the token service made it for him) and
// /tmp/kvsoft-<uid>/, each checked as CheckFoundFolder says (made when
// missing with create, 0700). Empty, with *problem naming the folder, when
// it is refused.
std::string OwnObjectFolder(bool create, std::string* problem);

// Root only: the folder of the items of root's own processes that concern
// nobody else (the management tool's instance lock and notify socket, the
// provider's container use marks) when root has no runtime folder in its
// environment: /run/user/0/kvsoft/ when /run/user/0 is root's and others may
// not write it, else /run/kvsoft/root/. Never /run/kvsoft/ itself, which the
// relay's users must be able to enter. The folder is returned in any case;
// *problem is set as CheckFoundFolder answers (made 0700 with create, and
// /run/kvsoft as OwnObjectFolder makes it; empty when usable or, without
// create, not there).
std::string RootItemsFolder(bool create, std::string* problem);

// Root only: the folder of user uid's named objects as the token service
// sees it: /run/kvsoft/ for root, /run/user/<uid>/kvsoft/ when
// /run/user/<uid> is the user's, else /run/kvsoft/users/<uid>/. Made for the
// user with create (owned by him, 0700). A part that is not a real folder of
// that user, or that others may write, is refused (empty, *problem).
std::string ObjectFolderOf(uint32_t uid, bool create, std::string* problem);

// Checks (and with create, makes, mode 0700) a folder that the suite finds
// rather than is given: each part of `rest` below the given folder `base`
// must be a real folder (no symbolic link) that belongs to the caller and
// that no one else may write (group or others). Anybody else could
// otherwise have made it first and then see, move or replace what the
// caller keeps in it. Empty when usable, else a message naming the folder.
std::string CheckFoundFolder(const std::string& base, const std::string& rest, bool create);

// Makes `folder` (mode 0700) when missing and checks that it is a real
// folder (no symbolic link) of the caller's that neither group nor others
// may enter. One they may enter is closed to them only when nobody else can
// reach it anyway (its parent is a folder of the caller's own closed to
// group and others); otherwise it is left as it is and refused, since
// somebody else may need to pass through it (a token folder shared below
// it, the service folder). False, with *problem naming the folder, when it
// cannot be made or is refused. For the suite's own per-user folders, whose
// contents (sockets, marks) are nobody else's business.
bool EnsurePrivateFolder(const std::string& folder, std::string* problem = nullptr);

// Full path of the module (executable or shared library) that contains
// addressInModule (dladdr); empty when it cannot be found.
std::string ModulePath(const void* addressInModule);

// Folder of that module; empty when it cannot be found.
std::string ModuleFolder(const void* addressInModule);

// True when path names an existing directory (symbolic links followed).
bool FolderExists(const std::string& path);

}  // namespace kv::plat
