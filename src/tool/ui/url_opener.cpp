/*
 * Checks, completes and opens web addresses. IsOpenableUrl is the gate OpenUrl applies before it
 * starts anything. CompleteUrl turns typed text into an address for that check. UrlOpener picks
 * the program OpenUrl starts by default. The opener receives the address as its only argument, so
 * no shell ever parses it.
 */
#include "tool/ui/url_opener.h"
#include "platform/eintr.h"
#include "platform/text.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::tool::ui {
namespace {}  // namespace

bool IsOpenableUrl(const std::string& url) {
    // A leading '-' is refused so the opener cannot read the address as one of its options.
    if (url.empty() || url.size() > kUrlMax || url[0] == '-') return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    if (kv::plat::AsciiStartsWithNoCase(url, "https://")) return url.size() > 8;
    if (kv::plat::AsciiStartsWithNoCase(url, "http://")) return url.size() > 7;
    return false;
}

std::string CompleteUrl(const std::string& typed) {
    const std::size_t first = typed.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = typed.find_last_not_of(" \t");
    std::string url = typed.substr(first, last - first + 1);
    if (url.find("://") == std::string::npos) url.insert(0, "http://");
    return url;
}

std::string UrlOpener() {
    const char* o = std::getenv("KVSOFT_URL_OPENER");
    if (o != nullptr && o[0] == '/') return o;
    return kDefaultOpener;
}

int OpenUrl(const std::string& url, const std::string& opener) {
    if (!IsOpenableUrl(url) || opener.empty() || opener[0] != '/') return EINVAL;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the three standard descriptors reach the opener.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char> a0(opener.begin(), opener.end());
    a0.push_back('\0');
    std::vector<char> a1(url.begin(), url.end());
    a1.push_back('\0');
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, a0.data(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return rc;
    // The detached thread holds only the pid and waits for the child so no zombie is left; the
    // caller never waits for the opener.
    std::thread([pid] {
        int status = 0;
        kv::plat::RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
    }).detach();
    return 0;
}

}  // namespace kv::tool::ui
