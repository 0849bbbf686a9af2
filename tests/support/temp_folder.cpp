#include "temp_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kv_test {
namespace {

// Socket paths are at most 107 bytes: a base deeper than this is not used.
// The run's own temporary folder always passes (run_names.h: a TMPDIR of up
// to 32 characters, "/kvt_r<pid>x<4 hex digits>" and "/tmp"), leaving 53
// bytes for the folder and the sockets below it; a caller with deeper ones
// says so (a simulated token's: "/kvsim-XXXXXX/tokens/S.cdrom" of a
// 32-character S).
constexpr std::size_t kMaxBase = 32 + 18 + 4;
// The longest path of a local socket.
constexpr std::size_t kMaxSocketPath = 107;

// The folder to make the stem's folder in, with `below` bytes of socket path
// under it.
std::string Base(const std::string& stem, std::size_t below) {
    const char* t = std::getenv("TMPDIR");
    struct stat st {};
    const std::size_t n = t != nullptr ? std::strlen(t) : 0;
    const bool fits = n <= kMaxBase && n + 1 + stem.size() + 7 + below <= kMaxSocketPath;
    if (t != nullptr && *t == '/' && fits && ::stat(t, &st) == 0 && S_ISDIR(st.st_mode)) return t;
    return "/tmp";
}

}  // namespace

TempFolder::TempFolder(const std::string& stem, mode_t mode, std::size_t below) {
    std::string tmpl = Base(stem, below) + "/" + stem + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder " + tmpl + ": " +
                                 std::strerror(errno));
    path_ = buf.data();
    if (mode != 0700 && ::chmod(path_.c_str(), mode) != 0)
        throw std::runtime_error("cannot open " + path_ + " to others: " + std::strerror(errno));
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kv_test
