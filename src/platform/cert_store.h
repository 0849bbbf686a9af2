// The user's certificate store "My": a folder per user that stands for the
// current user's system store, shared by the provider, the tool and the
// service. Format: docs/csp.md.
//
//   $XDG_DATA_HOME/kvsoft/certstore/My/   (else ~/.local/share/kvsoft/certstore/My/)
//     <sha256 of the DER, 64 lower-case hex digits>.cer   the certificate, DER
//     <same>.kpi                                          its key-provider property
//
// The folder is 0700 and must be a directory of the user (not a symbolic
// link); files are 0600, read with O_NOFOLLOW and written by atomic replace,
// so a reader never sees half a file and a planted link is never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::plat {

// The key-provider property kept beside a certificate.
struct CertKeyProvInfo {
    std::string containerName;  // UTF-8
    std::string providerName;   // UTF-8
    std::uint32_t provType = 0;
    std::uint32_t flags = 0;
    std::uint32_t keySpec = 0;  // 1 exchange, 2 signature
};

struct CertStoreEntry {
    std::string id;  // the hex SHA-256 of der
    std::vector<std::uint8_t> der;
    std::optional<CertKeyProvInfo> keyProv;
};

// Largest certificate and property file the store reads or writes.
inline constexpr std::size_t kCertStoreMaxCert = 64 * 1024;
inline constexpr std::size_t kCertStoreMaxKpi = 4096;

class CertStore {
public:
    // The user's "My" store (see above).
    CertStore();
    // A store in another folder (tests, or a service acting for a user).
    explicit CertStore(std::string folder);

    static std::string DefaultFolder();
    const std::string& Folder() const { return folder_; }

    // Adds the certificate or replaces the copy with the same bytes, with
    // its property (none: a property file left from before is removed).
    // false when the folder cannot be made safe or a file cannot be written.
    bool AddReplace(const std::uint8_t* der, std::size_t len, const CertKeyProvInfo* keyProv);
    // The entry whose certificate has exactly these bytes.
    std::optional<CertStoreEntry> Find(const std::uint8_t* der, std::size_t len) const;
    // Removes that entry. true also when there was none; false when the
    // folder cannot be opened safely or a file cannot be removed.
    bool Remove(const std::uint8_t* der, std::size_t len);
    // Every entry that reads back whole (others are skipped).
    std::vector<CertStoreEntry> List() const;

    // The text form of a property file and its reader (bounded; false for
    // anything malformed).
    static std::string FormatKeyProv(const CertKeyProvInfo& info);
    static bool ParseKeyProv(const std::string& text, CertKeyProvInfo* info);

private:
    bool EnsureFolder() const;  // creates the folder, checks owner, type, mode
    bool FolderUsable() const;  // exists and passes the checks
    std::optional<CertStoreEntry> Load(const std::string& id) const;
    std::string folder_;
};

}  // namespace kv::plat
