// Real tokens and simulated tokens side by side: the real ones are listed
// first, then the simulated ones, each in its own order; every path or
// identifier goes to the back end whose shape it has.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/device/device.h"
#include "platform/device/sysfs_tokens.h"

namespace kv::plat::dev {

class MergedRegistry : public DeviceRegistry {
public:
    MergedRegistry(std::unique_ptr<real::RealRegistry> hw, std::unique_ptr<DeviceRegistry> sim);

    uint32_t UsbDevicePaths(std::vector<std::string>* paths) override;
    std::vector<std::string> Children(const std::string& instance_id) override;
    std::string InterfacePath(const std::string& instance_id, InterfaceKind kind) override;
    bool ParentId(const std::string& instance_id, std::string* parent) override;
    uint32_t OpenHid(const std::string& path, std::unique_ptr<HidDevice>* out) override;
    uint32_t OpenScsi(const std::string& path, std::unique_ptr<ScsiDevice>* out) override;
    std::string LockFolder(const std::string& path) override;
    uint32_t LockMaker(const std::string& path) override;
    bool InterfaceNode(const std::string& path, NodeInfo* out) override;

private:
    DeviceRegistry& For(const std::string& text);

    std::unique_ptr<real::RealRegistry> hw_;
    std::unique_ptr<DeviceRegistry> sim_;
};

}  // namespace kv::plat::dev
