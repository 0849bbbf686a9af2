// Arrival and removal of simulated tokens: inotify on the token folder. A
// token arrives when its descriptor appears (it is written by rename after
// the sockets listen) and leaves when the descriptor goes.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>

#include "platform/device/device.h"
#include "platform/device/sim_tokens.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace kv::plat::dev {
namespace {

std::vector<std::string> PathsOf(const sim::TokenDescriptor& d) {
  std::vector<std::string> paths;
  for (InterfaceKind k : d.interfaces) paths.push_back(sim::InterfacePathOf(d, k));
  return paths;
}

class FolderWatch : public DeviceWatch {
 public:
  FolderWatch(std::string folder, int ino, int wake) : folder_(std::move(folder)), ino_(ino), wake_(wake) {
    for (const sim::TokenDescriptor& d : sim::ScanFolder(folder_)) known_[d.serial] = PathsOf(d);
  }
  ~FolderWatch() override {
    ::close(ino_);
    ::close(wake_);
  }

  bool Wait(uint32_t timeout_ms, std::vector<DeviceEvent>* events) override {
    events->clear();
    pollfd p[2] = {{ino_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r;
    do {
      r = ::poll(p, 2, timeout_ms == 0xFFFFFFFFu ? -1 : static_cast<int>(timeout_ms));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    if (p[1].revents & POLLIN) {
      uint64_t v;
      ssize_t n = ::read(wake_, &v, sizeof v);
      (void)n;
      return false;
    }
    alignas(inotify_event) char buf[8192];
    ssize_t n = ::read(ino_, buf, sizeof buf);
    if (n <= 0) return false;
    for (char* q = buf; q < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(q);
      q += sizeof(inotify_event) + ev->len;
      std::string name = ev->len ? std::string(ev->name) : std::string();
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".dev") != 0) continue;
      std::string serial = name.substr(0, name.size() - 4);
      if (!sim::IsValidSerial(serial)) continue;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) {
        std::string text;
        sim::TokenDescriptor d;
        if (!ReadWholeFile(folder_ + name, text, 4096) || !sim::ParseDescriptor(text, &d) ||
            d.serial != serial)
          continue;  // not complete yet; a later event brings it
        if (known_.count(serial)) continue;
        known_[serial] = PathsOf(d);
        events->push_back({DeviceEvent::Kind::kArrival, serial, known_[serial]});
      } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
        auto it = known_.find(serial);
        if (it == known_.end()) continue;
        events->push_back({DeviceEvent::Kind::kRemoval, serial, it->second});
        known_.erase(it);
      }
    }
    return !events->empty();
  }

  void Cancel() override {
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }

 private:
  std::string folder_;
  int ino_;
  int wake_;
  std::map<std::string, std::vector<std::string>> known_;
};

}  // namespace

std::unique_ptr<DeviceWatch> CreateDeviceWatch() {
  std::string folder = TokenFolder();
  if (!FolderExists(folder)) return nullptr;
  int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino < 0) return nullptr;
  if (inotify_add_watch(ino, folder.c_str(),
                        IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
    ::close(ino);
    return nullptr;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(ino);
    return nullptr;
  }
  return std::make_unique<FolderWatch>(folder, ino, wake);
}

}  // namespace kv::plat::dev
