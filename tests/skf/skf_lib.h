// Test support for the SKF library: loads libTovren_Kalvio_RIRUV.so by file
// name the way its users do, binds all 94 exports, and makes simulated
// tokens (copies of the ready-made personalised image under other serial
// numbers, in one- or multi-application mode).
#pragma once

#include <string>
#include <vector>

#include "skf_api.h"

namespace skf_test {

struct SkfApi {
#define SKF_FN(entry, name, impl, params, args) PFN_##name name = nullptr;
#include "skf_functions.h"
};

// One load of the library; unloaded by the destructor.
class SkfLib {
public:
    // path: the library file (default: $KV_BUILD_DIR/lib/libTovren_Kalvio_RIRUV.so).
    explicit SkfLib(const std::string& path = DefaultPath());
    ~SkfLib();
    SkfLib(const SkfLib&) = delete;
    SkfLib& operator=(const SkfLib&) = delete;

    bool ok() const { return handle_ != nullptr && missing_.empty(); }
    // dlerror text or the names that did not resolve.
    const std::string& error() const { return missing_; }
    const SkfApi* operator->() const { return &api_; }

    static std::string DefaultPath();

private:
    void* handle_ = nullptr;
    SkfApi api_;
    std::string missing_;
};

// The names of a multi-string list.
std::vector<std::string> SplitList(const char* list, unsigned size);

// The number of entries of a folder: this process's threads
// ("/proc/self/task"), its open descriptors ("/proc/self/fd").
int CountEntries(const std::string& folder);

// OtherVersion: the multi-application header with format version 2, which
// this library does not open.
enum class Mode { One, Multi, OtherVersion };

// Writes token images for the serial numbers into the simulator's folder:
// the personalised image with its serial number replaced; Multi also
// writes the multi-application block header. "" or the reason.
std::string MakeTokenImages(const std::string& folder, const std::vector<std::string>& serials,
                            Mode mode = Mode::One);

}  // namespace skf_test
