// The web page the tool opens when a token is read: the configured address
// is checked and handed to the desktop's URL opener, never to a shell.
#pragma once

#include <string>

namespace kv::tool::ui {

inline constexpr std::size_t kUrlMax = 255;
inline constexpr const char* kDefaultOpener = "/usr/bin/xdg-open";

// True when the address may be opened: "http://" or "https://" (any case)
// followed by at least one character, at most 255 bytes, no blank or control
// character, no leading '-'.
bool IsOpenableUrl(const std::string& url);

// An address as typed, completed as a browser's address bar does: one
// without "://" ("www.example.com") gets "http://" in front; leading and
// trailing blanks are dropped. Empty stays empty.
std::string CompleteUrl(const std::string& typed);

// The opener program: $KVSOFT_URL_OPENER when it is an absolute path, else
// /usr/bin/xdg-open.
std::string UrlOpener();

// Starts opener with argv {opener, url} (posix_spawn, no shell, only the
// standard descriptors inherited, the child reaped by a thread). 0, or the
// spawn error; an address that is not openable starts nothing (EINVAL).
int OpenUrl(const std::string& url, const std::string& opener = UrlOpener());

}  // namespace kv::tool::ui
