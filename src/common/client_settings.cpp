#include "common/client_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/profile.h"

namespace {

struct IntKey {
    const char* name;
    std::int32_t def;
    std::int32_t ClientSettings::*field;
};

constexpr IntKey kIntKeys[] = {
    {"pincache", 1, &ClientSettings::pincache},
    {"timecontroller", 0, &ClientSettings::timecontroller},
    {"timems", 600000, &ClientSettings::timems},
    {"certoverwrite", 0, &ClientSettings::certoverwrite},
    {"certdnoverwrite", 1, &ClientSettings::certdnoverwrite},
    {"openurl", 0, &ClientSettings::openurl},
};

void CopyUrl(ClientSettings& s, const std::string& url) {
    std::size_t n = url.size() < kClientStrUrlMax ? url.size() : kClientStrUrlMax - 1;
    std::memcpy(s.strurl, url.data(), n);
    std::memset(s.strurl + n, 0, kClientStrUrlMax - n);
}

// The user's configuration folder of the suite: $XDG_CONFIG_HOME/kvsoft/,
// else <home>/.config/kvsoft/ (empty when neither is known). Unlike the
// runtime folder it survives a new login.
std::string ConfigFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        std::string f = xdg;
        if (f.back() != '/') f += '/';
        return f + "kvsoft/";
    }
    std::string home;
    const char* h = std::getenv("HOME");
    if (h != nullptr && h[0] == '/') {
        home = h;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty()) return {};
    if (home.back() != '/') home += '/';
    return home + ".config/kvsoft/";
}

}  // namespace

std::string ClientIni_Path() {
    char name[64];
    std::snprintf(name, sizeof name, "kvskfc_%04x_%04x_%04x.ini", TokenVid, TokenPid, ProductNid);
    std::string folder = ConfigFolder();
    if (folder.empty() || folder.size() > 260) folder = kv::plat::LogFolder();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder + name;
}

std::int32_t ClientIni_GetInt(const char* key) {
    if (key == nullptr) return 0;
    for (const IntKey& k : kIntKeys) {
        if (std::strcmp(k.name, key) == 0)
            return kv::plat::ProfileGetInt(ClientIni_Path(), kClientSection, k.name, k.def,
                                           kv::plat::UserId());
    }
    return 0;
}

ClientSettings ClientIni_Defaults() {
    ClientSettings s{};
    for (const IntKey& k : kIntKeys) s.*(k.field) = k.def;
    return s;
}

void ClientIni_Load(ClientSettings* out) {
    if (out == nullptr) return;
    kv::plat::Profile p = kv::plat::Profile::Load(ClientIni_Path(), kv::plat::UserId());
    ClientSettings s{};
    for (const IntKey& k : kIntKeys) s.*(k.field) = p.GetInt(kClientSection, k.name, k.def);
    CopyUrl(s, p.GetString(kClientSection, "strurl", ""));
    *out = s;
}

bool ClientIni_Save(const ClientSettings& settings) {
    const std::string path = ClientIni_Path();
    const std::uint32_t me = kv::plat::UserId();
    // The folder is the user's alone; a file that is not the caller's, or
    // that others may write, is left untouched.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && !kv::plat::MakeFolders(path.substr(0, slash), 0700))
        return false;
    if (kv::plat::FileExists(path) && !kv::plat::IsTrustedFile(path, me)) return false;
    // One atomic replacement of the whole file: a reading library sees the
    // old settings or the new ones, never a mix.
    std::string text = "[client]\n";
    for (const IntKey& k : kIntKeys)
        text += std::string(k.name) + "=" + std::to_string(settings.*(k.field)) + "\n";
    // The value stays on its own line: line breaks would start new keys.
    std::string url;
    for (std::size_t i = 0; i < kClientStrUrlMax && settings.strurl[i] != '\0'; ++i)
        if (settings.strurl[i] != '\r' && settings.strurl[i] != '\n') url += settings.strurl[i];
    text += "strurl=" + url + "\n";
    return kv::plat::ReplaceFileAtomic(path, std::string_view(text), 0600);
}
