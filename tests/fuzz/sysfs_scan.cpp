// Token discovery over sysfs (the attribute files hold what a USB device
// reports: serial number, identifiers, report descriptor, node numbers).
// A fake sysfs with one token is set up once, in memory (a tmpfs) where the
// system has one; each input sets its attribute files (only those whose
// text differs from what they hold are written again):
//   [file][n][n bytes] ...   file: 0 serial, 1 idVendor, 2 idProduct,
//   3 bInterfaceNumber (HID), 4 report_descriptor, 5 hidraw dev, 6 SCSI type,
//   7 sg dev, 8 bInterfaceNumber (storage)
// Invariants: a token found has the suite's vendor and product; every path
// built for it reads back (ParseId) to its port, serial number and kind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "fuzz_support.h"
#include "platform/device/sysfs_tokens.h"

namespace dev = kv::plat::dev;

namespace {

std::string g_root;
std::vector<std::string> g_files;
std::vector<std::optional<std::string>> g_held;  // what each file holds now, when known

// Writes the text into the file unless it holds it already.
void Set(size_t i, const std::string& text) {
    if (g_held[i] == text) return;
    const int fd = ::open(g_files[i].c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();
    if (!text.empty() && ::write(fd, text.data(), text.size()) != ssize_t(text.size()))
        std::abort();
    ::close(fd);
    g_held[i] = text;
}

void RemoveRoot() {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string tmpl =
        std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kvfuzz-sysfs-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_root = tmpl;
    std::atexit(RemoveRoot);
    kv_test::FakeSysfs fs(g_root);
    fs.AddUsb("1-1", "347a", "1007", "KVSIM0001");
    fs.AddHid(
        "1-1", 0,
        {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x96, 0xFF, 0x01, 0xB1, 0x02, 0xC0},
        "hidraw3", "243:3");
    fs.AddStorage("1-1", 1, 4, {{0, 5, "sg2", "21:2"}});
    const std::string d = fs.DevDir("1-1");
    g_files = {d + "/serial",
               d + "/idVendor",
               d + "/idProduct",
               d + "/1-1:1.0/bInterfaceNumber",
               d + "/1-1:1.0/0003:347A:1007.0001/report_descriptor",
               d + "/1-1:1.0/0003:347A:1007.0001/hidraw/hidraw3/dev",
               d + "/1-1:1.1/host4/target4:0:0/4:0:0:0/type",
               d + "/1-1:1.1/host4/target4:0:0/4:0:0:0/scsi_generic/sg2/dev",
               d + "/1-1:1.1/bInterfaceNumber"};
    g_held.assign(g_files.size(), std::nullopt);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> kDefaults = {
        "KVSIM0001\n",
        "347a\n",
        "1007\n",
        "00\n",
        std::string("\x06\x00\xFF\x09\x01\xA1\x01\x75\x08\x96\xFF\x01\xB1\x02\xC0", 15),
        "243:3\n",
        "5\n",
        "21:2\n",
        "01\n"};
    std::vector<std::string> text = kDefaults;
    fuzz::Input in(data, size);
    while (!in.empty()) {
        const size_t f = in.u8() % text.size();
        text[f] = in.text(in.u8());
    }
    for (size_t i = 0; i < text.size(); ++i) Set(i, text[i]);

    for (const dev::real::SysfsToken& t : dev::real::ScanTokens(g_root)) {
        FUZZ_CHECK(t.vid == dev::real::kTokenVid && t.pid == dev::real::kTokenPid);
        FUZZ_CHECK(t.port == "1-1");
        dev::real::ParsedId id;
        FUZZ_CHECK(dev::real::ParseId(dev::real::UsbPathOf(t), &id));
        FUZZ_CHECK(id.port == t.port && id.role == dev::real::ParsedId::Role::kUsb);
        const std::string key = dev::real::TokenKey(t);
        for (const dev::real::SysfsInterface& i : t.interfaces) {
            const std::string p = dev::real::InterfacePathOf(t, i);
            FUZZ_CHECK(dev::real::ParseId(p, &id));
            FUZZ_CHECK(id.port == t.port && id.kind == i.kind && id.ifnum == i.ifnum);
            FUZZ_CHECK(key.find(id.serial_hex) != std::string::npos);
        }
    }
    return 0;
}
