/*
 * Routes every registry call to either the sysfs-backed registry of real tokens or the
 * simulated-token registry, chosen per path or instance id by RealRegistry::Claims, and merges the
 * USB device lists of both. Registry() hands out one process-wide MergedRegistry built on first
 * use, unless a test has installed its own registry through SetRegistryForTest, which then wins on
 * every call.
 */
#include <atomic>

#include "platform/device/device.h"
#include "platform/device/merged_registry.h"
#include "platform/device/sim_tokens.h"
#include "platform/device/sysfs_tokens.h"
#include "platform/made_once.h"

namespace kv::plat::dev {
namespace {
// Set only by SetRegistryForTest; null means the merged registry is used.
std::atomic<DeviceRegistry*> g_override{nullptr};
}

MergedRegistry::MergedRegistry(std::unique_ptr<real::RealRegistry> hw,
                               std::unique_ptr<DeviceRegistry> sim)
    : hw_(std::move(hw)), sim_(std::move(sim)) {}

DeviceRegistry& MergedRegistry::For(const std::string& text) {
    // Text that RealRegistry::Claims accepts goes to the hardware side; anything else, including
    // text neither side knows, goes to the simulated side.
    return real::RealRegistry::Claims(text) ? static_cast<DeviceRegistry&>(*hw_) : *sim_;
}

uint32_t MergedRegistry::UsbDevicePaths(std::vector<std::string>* paths) {
    paths->clear();
    std::vector<std::string> hw, sim;
    uint32_t rh = hw_->UsbDevicePaths(&hw);
    uint32_t rs = sim_->UsbDevicePaths(&sim);
    // Only when both sides fail is it an error, and then the hardware side's code is returned; a
    // single failing side just adds no paths. Hardware paths come first, simulated ones after.
    if (rh != kOk && rs != kOk) return rh;
    if (rh == kOk) *paths = std::move(hw);
    if (rs == kOk) paths->insert(paths->end(), sim.begin(), sim.end());
    return kOk;
}

std::vector<std::string> MergedRegistry::Children(const std::string& instance_id) {
    return For(instance_id).Children(instance_id);
}

std::string MergedRegistry::InterfacePath(const std::string& instance_id, InterfaceKind kind) {
    return For(instance_id).InterfacePath(instance_id, kind);
}

bool MergedRegistry::ParentId(const std::string& instance_id, std::string* parent) {
    return For(instance_id).ParentId(instance_id, parent);
}

uint32_t MergedRegistry::OpenHid(const std::string& path, std::unique_ptr<HidDevice>* out) {
    return For(path).OpenHid(path, out);
}

uint32_t MergedRegistry::OpenScsi(const std::string& path, std::unique_ptr<ScsiDevice>* out) {
    return For(path).OpenScsi(path, out);
}

std::string MergedRegistry::LockFolder(const std::string& path) {
    return For(path).LockFolder(path);
}

uint32_t MergedRegistry::LockMaker(const std::string& path) { return For(path).LockMaker(path); }

bool MergedRegistry::InterfaceNode(const std::string& path, NodeInfo* out) {
    return For(path).InterfaceNode(path, out);
}

DeviceRegistry& Registry() {
    // The acquire load pairs with the release store in SetRegistryForTest, so an installed
    // registry is seen fully constructed.
    if (DeviceRegistry* r = g_override.load(std::memory_order_acquire)) return *r;
    // Real tokens through sysfs and the simulated tokens of the environment's
    // token folder; each side lists nothing when it has nothing.
    static constinit LastingOnce<MergedRegistry> registry;
    return registry.Get([] {
        return MergedRegistry(std::make_unique<real::RealRegistry>(),
                              std::make_unique<sim::SimRegistry>());
    });
}

void SetRegistryForTest(DeviceRegistry* registry) {
    // Passing nullptr sends Registry() back to the merged registry.
    g_override.store(registry, std::memory_order_release);
}

}  // namespace kv::plat::dev
