// The token service's reading of an interface path (from a device event) and
// of the registry's parent identifier. Invariants: an instance is a part of
// the lower-cased path without "#"; a parent identifier without "\" is
// refused and leaves VID and PID 0; the whole look-up asks the registry for
// exactly that instance.
#include <string>

#include "BrenvoService/parent_vid_pid.h"
#include "fuzz_support.h"

namespace {

class OneParent : public kv::plat::dev::DeviceRegistry {
public:
    std::string parent, asked;
    uint32_t UsbDevicePaths(std::vector<std::string>*) override { return 0; }
    std::vector<std::string> Children(const std::string&) override { return {}; }
    std::string InterfacePath(const std::string&, kv::plat::dev::InterfaceKind) override {
        return {};
    }
    bool ParentId(const std::string& instance, std::string* out) override {
        asked = instance;
        *out = parent;
        return true;
    }
    uint32_t OpenHid(const std::string&, std::unique_ptr<kv::plat::dev::HidDevice>*) override {
        return 2;
    }
    uint32_t OpenScsi(const std::string&, std::unique_ptr<kv::plat::dev::ScsiDevice>*) override {
        return 2;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const std::vector<uint8_t> p = in.sized();
    const std::vector<uint8_t> rest = in.rest();
    const std::string path(p.begin(), p.end());
    OneParent reg;
    reg.parent.assign(rest.begin(), rest.end());

    std::string instance;
    const uint32_t r = srv::InstanceOfInterfacePath(path, &instance);
    FUZZ_CHECK(r == 0 || r == srv::kVidPidNoForm);
    if (r == 0) {
        FUZZ_CHECK(!instance.empty() && instance[0] == 'u');
        FUZZ_CHECK(instance.size() < path.size());
        FUZZ_CHECK(instance.find('#') == std::string::npos);
        for (char c : instance) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    }
    uint16_t vid = 1, pid = 1;
    const uint32_t q = srv::VidPidOfParentId(reg.parent, &vid, &pid);
    FUZZ_CHECK(q == 0 || q == srv::kVidPidNoForm);
    if (reg.parent.find('\\') == std::string::npos) FUZZ_CHECK(q == srv::kVidPidNoForm);
    if (q != 0) FUZZ_CHECK(vid == 0 && pid == 0);

    const uint32_t whole = srv::GetParentVidPid(path, reg, &vid, &pid);
    if (r != 0) {
        FUZZ_CHECK(whole == srv::kVidPidNoForm && reg.asked.empty());
    } else {
        FUZZ_CHECK(reg.asked == instance && whole == q);
    }
    (void)srv::IsMassStorageInterface(path);
    return 0;
}
