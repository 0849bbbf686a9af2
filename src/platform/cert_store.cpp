/*
 * Stores certificates as files in one per-user folder, each named by the hex SHA-256 of its DER
 * bytes, with an optional key-provider property in a .kpi text file of the same name. Writers go
 * through EnsureFolder, which creates the folder or narrows its mode. Readers first check
 * FolderUsable and then read with ReadOwnFile, which accepts only regular files owned by the
 * effective user. Load ties the two files together and re-hashes the certificate, so a file whose
 * content does not match its name is ignored. Find and Remove derive file names from the same
 * hash, and List takes them from the folder's entries.
 */
#include "platform/cert_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "common/crypto/sha256.h"
#include "platform/text.h"
#include "platform/eintr.h"
#include "platform/folders.h"

namespace kv::plat {
namespace {

std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/') s.push_back('/');
    return s;
}

// The id is the 64 hex digits of the SHA-256 digest, so identical DER always maps to the same file
// name.
std::string HexId(const std::uint8_t* der, std::size_t len) {
    std::uint8_t digest[32];
    sha256(der, len, digest);
    return HexEncode(digest, sizeof digest);
}

bool IsHexId(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Reads a regular file of the user without following a link, at most max
// bytes.
bool ReadOwnFile(const std::string& path, std::size_t max, std::vector<std::uint8_t>* out) {
    // O_NOFOLLOW refuses a link as the last path element, and O_NONBLOCK keeps open from waiting
    // on a FIFO, which fstat then rejects as not regular.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              static_cast<std::uint64_t>(st.st_size) <= max;
    if (ok) {
        out->resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < out->size()) {
            const ssize_t n =
                RetryOnEintr([&] { return read(fd, out->data() + got, out->size() - got); });
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file that shrank between fstat and read comes up short and fails; one that grew is
        // read only up to the size fstat reported.
        ok = got == out->size();
    }
    close(fd);
    return ok;
}

// Escapes a text value for one line: '%', control bytes and DEL as %XX.
std::string Escape(const std::string& s) {
    // '%' itself is escaped so Unescape inverts this exactly, and '\n' becomes %0A, so a value
    // never breaks the one-line-per-key format that ParseKeyProv reads.
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            out.push_back('%');
            AppendHexByte(out, c, HexCase::Upper);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string& s, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out->push_back(s[i]);
            continue;
        }
        // A '%' needs two hex digits after it, so "%4" at the end fails; either case is accepted,
        // and "%0a" and "%0A" both give LF.
        if (s.size() - i < 3) return false;
        const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool ParseU32(const std::string& s, std::uint32_t* v) {
    // Ten digits fit in 64 bits without overflow, and the range check then rejects values such as
    // 4294967296; leading zeros are allowed.
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (x > 0xFFFFFFFFu) return false;
    *v = static_cast<std::uint32_t>(x);
    return true;
}

}  // namespace

CertStore::CertStore() : folder_(DefaultFolder()) {}
CertStore::CertStore(std::string folder) : folder_(WithSlash(std::move(folder))) {}

std::string CertStore::DefaultFolder() { return UserDataFolder() + "kvsoft/certstore/My/"; }

bool CertStore::FolderUsable() const {
    struct stat st {};
    // folder_ always ends in '/'; the slash is dropped so that lstat examines the entry itself and
    // does not follow a link to a folder.
    std::string path = folder_.substr(0, folder_.size() - 1);
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

bool CertStore::EnsureFolder() const {
    std::string path = folder_.substr(0, folder_.size() - 1);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (!MakeFolders(path, 0700)) return false;
        if (lstat(path.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    // An existing folder with any group or other bits is narrowed to 0700 rather than refused; a
    // wrong type or owner is refused.
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

std::string CertStore::FormatKeyProv(const CertKeyProvInfo& info) {
    std::string s = "container=";
    s += Escape(info.containerName);
    s += "\nprovider=";
    s += Escape(info.providerName);
    s += "\ntype=";
    s += std::to_string(info.provType);
    s += "\nflags=";
    s += std::to_string(info.flags);
    s += "\nkeyspec=";
    s += std::to_string(info.keySpec);
    s += "\n";
    return s;
}

bool CertStore::ParseKeyProv(const std::string& text, CertKeyProvInfo* info) {
    if (text.size() > kCertStoreMaxKpi) return false;
    CertKeyProvInfo r;
    unsigned seen = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without '\n' fails the whole text, and so does a line without '=', even one
        // with an unknown key.
        if (nl == std::string::npos) return false;  // every line ends with \n
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        unsigned bit = 0;
        bool ok = true;
        if (key == "container") {
            bit = 1;
            ok = Unescape(value, &r.containerName);
        } else if (key == "provider") {
            bit = 2;
            ok = Unescape(value, &r.providerName);
        } else if (key == "type") {
            bit = 4;
            ok = ParseU32(value, &r.provType);
        } else if (key == "flags") {
            bit = 8;
            ok = ParseU32(value, &r.flags);
        } else if (key == "keyspec") {
            bit = 16;
            ok = ParseU32(value, &r.keySpec);
        } else {
            // Unknown keys are skipped, but each known key must appear exactly once: a repeat
            // fails, and seen must collect all five bits (1+2+4+8+16 = 31).
            continue;  // later versions may add keys
        }
        if (!ok || (seen & bit)) return false;
        seen |= bit;
    }
    if (seen != 31) return false;
    *info = std::move(r);
    return true;
}

bool CertStore::AddReplace(const std::uint8_t* der, std::size_t len,
                           const CertKeyProvInfo* keyProv) {
    if (!der || len == 0 || len > kCertStoreMaxCert || !EnsureFolder()) return false;
    const std::string base = folder_ + HexId(der, len);
    // The certificate is written before its property; without keyProv, an older .kpi of the same
    // id is removed so that a stale property does not stay attached.
    if (!ReplaceFileAtomic(base + ".cer", der, len, 0600)) return false;
    if (keyProv) return ReplaceFileAtomic(base + ".kpi", FormatKeyProv(*keyProv), 0600);
    return RemoveFile(base + ".kpi");
}

std::optional<CertStoreEntry> CertStore::Load(const std::string& id) const {
    CertStoreEntry e;
    e.id = id;
    if (!ReadOwnFile(folder_ + id + ".cer", kCertStoreMaxCert, &e.der)) return std::nullopt;
    // The content is hashed again, so a .cer whose bytes do not match its name is not returned.
    if (e.der.empty() || HexId(e.der.data(), e.der.size()) != id) return std::nullopt;
    std::vector<std::uint8_t> kpi;
    // A missing, oversized or unparsable property leaves keyProv empty, and the entry is still
    // returned.
    if (ReadOwnFile(folder_ + id + ".kpi", kCertStoreMaxKpi, &kpi)) {
        CertKeyProvInfo info;
        if (ParseKeyProv(std::string(kpi.begin(), kpi.end()), &info)) e.keyProv = std::move(info);
    }
    return e;
}

std::optional<CertStoreEntry> CertStore::Find(const std::uint8_t* der, std::size_t len) const {
    if (!der || len == 0 || len > kCertStoreMaxCert || !FolderUsable()) return std::nullopt;
    auto e = Load(HexId(der, len));
    // Beyond the hash match in Load, the stored bytes must equal der exactly.
    if (!e || e->der.size() != len || std::memcmp(e->der.data(), der, len) != 0)
        return std::nullopt;
    return e;
}

bool CertStore::Remove(const std::uint8_t* der, std::size_t len) {
    if (!der || len == 0 || len > kCertStoreMaxCert) return false;
    struct stat st {};
    std::string path = folder_.substr(0, folder_.size() - 1);
    // A missing folder counts as success only when lstat failed with ENOENT; any other error
    // fails.
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;  // no store: nothing to remove
    if (!FolderUsable()) return false;
    const std::string base = folder_ + HexId(der, len);
    // The property goes first: a certificate without it is still a whole
    // entry, a property without its certificate is not listed.
    return RemoveFile(base + ".kpi") && RemoveFile(base + ".cer");
}

std::vector<CertStoreEntry> CertStore::List() const {
    std::vector<CertStoreEntry> out;
    if (!FolderUsable()) return out;
    DIR* dir = opendir(folder_.c_str());
    if (!dir) return out;
    std::vector<std::string> ids;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        // Only names of 64 lower-case hex digits followed by ".cer" are taken, so .kpi files and
        // any other names are skipped.
        if (name.size() == 68 && name.compare(64, 4, ".cer") == 0 && IsHexId(name.substr(0, 64)))
            ids.push_back(name.substr(0, 64));
    }
    closedir(dir);
    // Sorting gives an order by id that does not depend on the directory's order; entries that
    // fail Load are left out.
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids)
        if (auto e = Load(id)) out.push_back(std::move(*e));
    return out;
}

}  // namespace kv::plat
