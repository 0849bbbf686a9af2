// Small file helpers. Errors are reported as false / empty, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::plat {

// Appends data at the end of the file in one write call, creating the file
// (mode 0600) when missing. Opened with O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC:
// a symbolic link is not followed. Returns false silently when the file
// cannot be opened or written (e.g. its folder does not exist).
bool AppendToFile(const std::string& path, const void* data, size_t len);
bool AppendToFile(const std::string& path, std::string_view text);

// Test hook: while set, fn is called with the path of every file that
// AppendToFile is about to open (so that a test can count the opens of the
// logs). nullptr removes it.
void SetAppendOpenHook(void (*fn)(const std::string& path));

// Reads the whole file (at most maxBytes; a bigger file fails).
bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes = 64u << 20);
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes = 64u << 20);

// Why a whole-file read failed.
enum class ReadFault { None, Open, Directory, NotRegular, TooBig, Read };
struct ReadOutcome {
    ReadFault fault = ReadFault::None;
    int error = 0;  // the errno value of a failed open or read
    bool ok() const { return fault == ReadFault::None; }
};
// ReadWholeFile with the reason of a failure: the file cannot be opened, is
// a directory, is not a regular file (a device, pipe or socket, never read
// from), holds more than maxBytes (also when it grows past them while being
// read), or a read failed. Opening never blocks (a pipe without a writer).
ReadOutcome ReadRegularFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes);
// The reason as words for a message such as "cannot read PATH: <reason>":
// "is a directory", "is not a regular file", "is larger than N bytes", or
// the system's text of the error.
std::string ReadFaultText(const ReadOutcome& r, size_t maxBytes);

// True when path is a regular file owned by ownerUid that neither group nor
// others may write (symbolic links are not followed).
bool IsTrustedFile(const std::string& path, uint32_t ownerUid);

// ReadWholeFile that also applies the IsTrustedFile rule to the file it
// opened (no window between check and read). False when missing or untrusted.
bool ReadTrustedFile(const std::string& path, uint32_t ownerUid, std::string& out,
                     size_t maxBytes = 64u << 20);

// Replaces the file's content atomically: a temporary file in the same
// folder is written, fsync'ed and renamed over path, then the folder is
// fsync'ed. Readers see the old or the new content, never a mix. The new
// file gets mode `mode`. A symbolic link at path is replaced itself; a
// device, pipe or socket never is (false, errno EINVAL).
bool ReplaceFileAtomic(const std::string& path, const void* data, size_t len, uint32_t mode = 0600);
bool ReplaceFileAtomic(const std::string& path, std::string_view content, uint32_t mode = 0600);
// (Keeps ReplaceFileAtomic(path, "text", 0640) from picking the byte form.)
bool ReplaceFileAtomic(const std::string& path, const char* text, uint32_t mode = 0600);

bool FileExists(const std::string& path);     // any kind of file
bool IsRegularFile(const std::string& path);  // a regular file, not through a link
bool RemoveFile(const std::string& path);     // unlink; true if gone
// Creates path and its missing parents with mode (existing ones kept).
// False with errno set (ENOENT for an empty path, ENOTDIR when path or a
// parent is not a folder).
bool MakeFolders(const std::string& path, uint32_t mode = 0700);

}  // namespace kv::plat
