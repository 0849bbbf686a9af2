#include "common/client_settings.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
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

}  // namespace

std::string ClientIni_Path() {
    char name[64];
    std::snprintf(name, sizeof name, "kvskfc_%04x_%04x_%04x.ini", TokenVid, TokenPid, ProductNid);
    std::string folder = kv::plat::TempFolder();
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
    for (const IntKey& k : kIntKeys) {
        if (!kv::plat::ProfileWriteString(path, kClientSection, k.name,
                                          std::to_string(settings.*(k.field)), me))
            return false;
    }
    // The value stays on its own line: line breaks would start new keys.
    std::string url;
    for (std::size_t i = 0; i < kClientStrUrlMax && settings.strurl[i] != '\0'; ++i)
        if (settings.strurl[i] != '\r' && settings.strurl[i] != '\n') url += settings.strurl[i];
    return kv::plat::ProfileWriteString(path, kClientSection, "strurl", url, me);
}
