#include <atomic>

#include "platform/device/device.h"
#include "platform/device/sim_tokens.h"

namespace kv::plat::dev {
namespace {
std::atomic<DeviceRegistry*> g_override{nullptr};
}

DeviceRegistry& Registry() {
  if (DeviceRegistry* r = g_override.load(std::memory_order_acquire)) return *r;
  static sim::SimRegistry sim_registry;  // the token folder of the environment
  return sim_registry;
}

void SetRegistryForTest(DeviceRegistry* registry) {
  g_override.store(registry, std::memory_order_release);
}

}  // namespace kv::plat::dev
