// A folder laid out like /sys for the parts the token discovery reads, and a
// stand-in for the kernel's device calls.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/device/real_io.h"
#include "platform/files.h"

namespace kv_test {

inline void MkdirP(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        if (!cur.empty()) ::mkdir(cur.c_str(), 0755);
        pos = next;
    }
}

inline void PutFile(const std::string& path, const std::string& text) {
    MkdirP(path.substr(0, path.rfind('/')));
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Tokens and other USB devices under <root>/devices/usbN/<port>, linked from
// <root>/bus/usb/devices/ as on a running system.
class FakeSysfs {
public:
    explicit FakeSysfs(std::string root) : root_(std::move(root)) {
        MkdirP(root_ + "/bus/usb/devices");
    }

    std::string DevDir(const std::string& port) const {
        return root_ + "/devices/usb" + port.substr(0, port.find('-')) + "/" + port;
    }

    void AddUsb(const std::string& port, const std::string& vid, const std::string& pid,
                const char* serial) {
        std::string d = DevDir(port);
        PutFile(d + "/idVendor", vid + "\n");
        PutFile(d + "/idProduct", pid + "\n");
        if (serial) PutFile(d + "/serial", std::string(serial) + "\n");
        Link(port, d);
        std::string bus = "usb" + port.substr(0, port.find('-'));
        std::string hub = root_ + "/devices/" + bus;
        PutFile(hub + "/idVendor", "1d6b\n");
        PutFile(hub + "/idProduct", "0002\n");
        Link(bus, hub);
    }

    // A HID interface with its report descriptor and hidraw node.
    void AddHid(const std::string& port, int ifnum, const std::vector<uint8_t>& descriptor,
                const std::string& hidraw, const std::string& devnum) {
        std::string i = Interface(port, ifnum, "03");
        std::string h = i + "/0003:347A:1007.000" + std::to_string(ifnum + 1);
        PutFile(h + "/report_descriptor", std::string(descriptor.begin(), descriptor.end()));
        PutFile(h + "/hidraw/" + hidraw + "/dev", devnum + "\n");
    }

    // A mass-storage interface; luns: {lun, SCSI type, sg name, "maj:min"}.
    struct Lun {
        int lun;
        int type;
        std::string sg;
        std::string devnum;
    };
    void AddStorage(const std::string& port, int ifnum, int host, const std::vector<Lun>& luns) {
        std::string i = Interface(port, ifnum, "08");
        std::string h = std::to_string(host);
        std::string t = i + "/host" + h + "/target" + h + ":0:0";
        for (const Lun& l : luns) {
            std::string s = t + "/" + h + ":0:0:" + std::to_string(l.lun);
            PutFile(s + "/type", std::to_string(l.type) + "\n");
            PutFile(s + "/vendor", "KALVIO  \n");
            if (!l.sg.empty()) PutFile(s + "/scsi_generic/" + l.sg + "/dev", l.devnum + "\n");
        }
        // Links that lead back up the tree, as sysfs has them, must not be walked.
        int rc = ::symlink("../..", (t + "/subsystem").c_str());
        (void)rc;
    }

    void Remove(const std::string& port) {
        ::unlink((root_ + "/bus/usb/devices/" + port).c_str());
        std::error_code ec;
        std::filesystem::remove_all(DevDir(port), ec);
    }
    void RemovePath(const std::string& rel) {
        std::error_code ec;
        std::filesystem::remove_all(root_ + "/" + rel, ec);
    }

    const std::string& root() const { return root_; }

private:
    std::string Interface(const std::string& port, int ifnum, const char* cls) {
        std::string name = port + ":1." + std::to_string(ifnum);
        std::string i = DevDir(port) + "/" + name;
        char num[8];
        std::snprintf(num, sizeof num, "%02x", ifnum);
        PutFile(i + "/bInterfaceClass", std::string(cls) + "\n");
        PutFile(i + "/bInterfaceNumber", std::string(num) + "\n");
        Link(name, i);
        return i;
    }
    void Link(const std::string& name, const std::string& target) {
        std::string l = root_ + "/bus/usb/devices/" + name;
        ::unlink(l.c_str());
        // Relative, as on a running system.
        std::string rel = "../../.." + target.substr(root_.size());
        int rc = ::symlink(rel.c_str(), l.c_str());
        (void)rc;
    }

    std::string root_;
};

// The kernel's calls, played by the test: nodes are names under the device
// folder with their numbers; ioctls and reads go to handlers.
class FakeIo : public kv::plat::dev::real::DeviceIo {
public:
    struct Node {
        uint32_t major, minor;
        int open_errno = 0;
    };
    std::map<std::string, Node> nodes;  // by full path
    std::function<int(unsigned long, void*, int*)> on_ioctl;
    std::function<long(void*, size_t, int*)> on_read;
    std::vector<unsigned long> requests;
    int open_count = 0, close_count = 0;
    int last_flags = 0;

    int Open(const std::string& path, int flags, int* err) override {
        last_flags = flags;
        auto it = nodes.find(path);
        if (it == nodes.end()) {
            *err = ENOENT;
            return -1;
        }
        if (it->second.open_errno) {
            *err = it->second.open_errno;
            return -1;
        }
        ++open_count;
        int fd = 100 + static_cast<int>(fds_.size());
        fds_[fd] = it->second;
        return fd;
    }
    void Close(int fd) override {
        ++close_count;
        fds_.erase(fd);
    }
    int Ioctl(int, unsigned long request, void* arg, int* err) override {
        requests.push_back(request);
        if (!on_ioctl) {
            *err = ENOTTY;
            return -1;
        }
        return on_ioctl(request, arg, err);
    }
    long Read(int, void* buf, size_t len, int* err) override {
        if (!on_read) {
            *err = EAGAIN;
            return -1;
        }
        return on_read(buf, len, err);
    }
    bool IsCharDevice(int fd, uint32_t major, uint32_t minor) override {
        auto it = fds_.find(fd);
        return it != fds_.end() && it->second.major == major && it->second.minor == minor;
    }

private:
    std::map<int, Node> fds_;
};

// The token's HID interface: 64-byte input and output reports and a 511-byte
// feature report, no report ids (lengths 65, 65, 512 with the id byte).
inline std::vector<uint8_t> TokenHidDescriptor() {
    return {0x06, 0x00, 0xFF,                          // Usage Page (vendor)
            0x09, 0x01,                                // Usage 1
            0xA1, 0x01,                                // Collection (application)
            0x15, 0x00,                                //   Logical Minimum 0
            0x26, 0xFF, 0x00,                          //   Logical Maximum 255
            0x75, 0x08,                                //   Report Size 8
            0x09, 0x02, 0x95, 0x40, 0x81, 0x02,        // Usage, Report Count 64, Input
            0x09, 0x03, 0x95, 0x40, 0x91, 0x02,        // Usage, Report Count 64, Output
            0x09, 0x04, 0x96, 0xFF, 0x01, 0xB1, 0x02,  // Usage, Report Count 511, Feature
            0xC0};
}

// A boot keyboard: 8-byte input report, 1-byte LED output, no feature report.
inline std::vector<uint8_t> KeyboardDescriptor() {
    return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
            0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
            0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
            0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
            0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
}

}  // namespace kv_test
