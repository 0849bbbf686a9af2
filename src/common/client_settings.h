// ClientSettingsIni: the token owner's choices about PIN caching and the
// management tool's options, in "kvskfc_347a_1007_287a.ini" of the user's
// configuration folder ($XDG_CONFIG_HOME/kvsoft/, else ~/.config/kvsoft/),
// section "client". The libraries only read it; the tool's settings
// dialog writes it. A file that does not belong to the caller, or that group
// or others may write, is ignored: every key then has its default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::uint16_t TokenVid = 0x347A;
inline constexpr std::uint16_t TokenPid = 0x1007;
inline constexpr std::uint16_t ProductNid = 0x287A;

inline constexpr const char* kClientSection = "client";
inline constexpr std::size_t kClientStrUrlMax = 1024;  // strurl incl. terminator

// The six integer keys in this order, then the tool's text key strurl.
struct ClientSettings {
    std::int32_t pincache;          // default 1
    std::int32_t timecontroller;    // default 0
    std::int32_t timems;            // default 600000
    std::int32_t certoverwrite;     // default 0
    std::int32_t certdnoverwrite;   // default 1
    std::int32_t openurl;           // default 0
    char strurl[kClientStrUrlMax];  // default empty; NUL-terminated, cut to fit
};

// Full path of the file: configuration folder + "kvskfc_%04x_%04x_%04x.ini";
// the log folder instead when the configuration folder is unknown or its name
// needs more than 260 characters. Every reader and the writer go through it.
std::string ClientIni_Path();

// One integer key of section "client" with its built-in default; any other
// key name (compared exactly) gives 0 without reading the file.
std::int32_t ClientIni_GetInt(const char* key);

// Fills every field from one read of the file.
void ClientIni_Load(ClientSettings* out);

// The defaults of every field.
ClientSettings ClientIni_Defaults();

// Writes every field as text (the tool's settings dialog) in one atomic
// replacement of the whole file (mode 0600; the folder is made 0700 when
// missing); an existing file that is not the caller's, or that others may
// write, is not touched (false).
bool ClientIni_Save(const ClientSettings& settings);
