// The device registry and the socket interfaces, against descriptor files in
// a private folder and a small in-process socket server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"
#include "platform/device/device.h"
#include "platform/device/sim_sockets.h"
#include "platform/device/sim_tokens.h"
#include "platform/files.h"
#include "scsi_request.h"

namespace dev = kv::plat::dev;
namespace sim = kv::plat::dev::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a complete descriptor text with pid 1007 and HID lengths 512, 65 and 65, so a test varies
// only the serial, the interface list and the vid; the serial is not checked against the file name
// the text is later written under.
std::string Descriptor(const std::string& serial, const std::string& interfaces,
                       const std::string& vid = "347a") {
    return "serial=" + serial + "\nvid=" + vid + "\npid=1007\ninterfaces=" + interfaces +
           "\nhid_report_len=512\nhid_input_len=65\nhid_output_len=65\npid_of_server=1\n";
}

// One listening SOCK_SEQPACKET socket; each accepted connection is served by
// the handler (no reply value: the connection is closed).
class FakeServer {
public:
    using Handler = std::function<std::optional<Bytes>(const Bytes&)>;

    // Binding truncates the path to fit sun_path, and the zeroed address keeps it terminated. The
    // thread starts even when socket, bind or listen fails; accept then fails at once and Serve
    // returns, while ok() reports false.
    FakeServer(const std::string& path, Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    // shutdown unblocks the accept the thread may sit in, and the join comes before close so the
    // thread never uses a closed descriptor. A connection still being served is not interrupted,
    // so its client must close first or the join waits.
    ~FakeServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Returns a copy under the lock because Serve appends from its own thread.
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> l(lock_);
        return requests_;
    }

private:
    // Serves one connection at a time until the peer closes, recv fails, the handler returns no
    // reply or send fails, then accepts the next. Each recv on a SOCK_SEQPACKET socket takes one
    // packet, and a packet over 70000 bytes would be cut short.
    void Serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            Bytes buf(70000);
            while (true) {
                ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                Bytes req(buf.begin(), buf.begin() + n);
                {
                    std::lock_guard<std::mutex> l(lock_);
                    // Recorded before the handler runs, so a request whose reply closes the
                    // connection still shows in requests().
                    requests_.push_back(req);
                }
                std::optional<Bytes> reply = handler_(req);
                if (!reply) break;
                if (::send(c, reply->data(), reply->size(), MSG_NOSIGNAL) < 0) break;
            }
            ::close(c);
        }
    }

    Handler handler_;
    int fd_ = -1;
    bool ok_ = false;
    // Atomic because the destructor writes it from the test's thread while Serve reads it.
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

class RegistryFolder : public ::testing::Test {
protected:
    // ASSERT_TRUE in a helper ends only the helper, so a test that calls Put carries on after a
    // failed write.
    void Put(const std::string& serial, const std::string& text) {
        ASSERT_TRUE(kv::plat::ReplaceFileAtomic(folder_ + serial + ".dev", text));
    }
    kv_test::TempFolder dir_{"devlib-test"};
    // Initialised after dir_ because it is declared after it, which dir_.path() needs.
    std::string folder_ = dir_.path() + "/";
};

}  // namespace

TEST(SimDescriptor, ParsesAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"serial=A1\nvid=347a\npid=1007\ninterfaces=cdrom,hid\n", true},
        {"serial=A1\r\nvid=347A\r\npid=1007\r\ninterfaces=hid,cdrom\r\n", true},
        {"vid=347a\npid=1007\ninterfaces=hid\n", false},                    // no serial
        {"serial=A1\nvid=34zz\npid=1007\ninterfaces=hid\n", false},         // bad vid
        {"serial=A1\nvid=347a\npid=1007\ninterfaces=hid,floppy\n", false},  // unknown interface
        {"serial=a/b\nvid=347a\npid=1007\ninterfaces=hid\n", false},        // bad serial
        {"serial=A1\nvid=347a\npid=1007\ninterfaces=hid\nhid_report_len=99999\n", false},
    };
    // Each case parses into a fresh descriptor, so no field is left over from an earlier row.
    for (const Case& c : cases) {
        sim::TokenDescriptor d;
        EXPECT_EQ(sim::ParseDescriptor(c.text, &d), c.ok) << c.text;
    }
    sim::TokenDescriptor d;
    ASSERT_TRUE(
        sim::ParseDescriptor("serial=A1\nvid=347a\npid=1007\ninterfaces=disk,hid,cdrom\n", &d));
    // Interfaces come in CD-ROM, HID, disk order whatever the text's order.
    ASSERT_EQ(d.interfaces.size(), 3u);
    EXPECT_EQ(d.interfaces[0], dev::InterfaceKind::kCdrom);
    EXPECT_EQ(d.interfaces[1], dev::InterfaceKind::kHid);
    EXPECT_EQ(d.interfaces[2], dev::InterfaceKind::kDisk);
}

TEST(SimPaths, InterfacePathsRoundTripInAnyCase) {
    sim::TokenDescriptor d;
    ASSERT_TRUE(sim::ParseDescriptor(Descriptor("Hid_Serial-7", "cdrom,hid,disk"), &d));
    for (dev::InterfaceKind k :
         {dev::InterfaceKind::kCdrom, dev::InterfaceKind::kHid, dev::InterfaceKind::kDisk}) {
        std::string path = sim::InterfacePathOf(d, k);
        // The serial travels in hexadecimal: no "hid" text hides in a CD-ROM path.
        if (k != dev::InterfaceKind::kHid) {
            EXPECT_EQ(path.find("hid"), std::string::npos) << path;
        }
        // The second pass replaces the empty string with an upper-cased copy of the path, so
        // parsing must ignore case. The serial must still come back as "Hid_Serial-7" with its
        // mixed case intact.
        for (std::string p : {path, std::string()}) {
            if (p.empty()) {
                p = path;
                for (char& c : p)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            dev::InterfaceKind got;
            std::string serial;
            ASSERT_TRUE(sim::ParseInterfacePath(p, &got, &serial)) << p;
            EXPECT_EQ(got, k);
            EXPECT_EQ(serial, "Hid_Serial-7");
        }
    }
    dev::InterfaceKind k;
    std::string s;
    for (const char* bad :
         {"", "\\\\?\\hid#vid_347a&pid_1007#zz&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
          "\\\\?\\hid#vid_347a&pid_1007#4142&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
          "\\\\?\\usbstor#cdrom&ven_kalvio&prod_ukey&rev_1.00#4142#{53f56308-b6bf-11d0-94f2-"
          "00a0c91efb8b}",
          "/dev/hidraw0"}) {
        // Rejected: the empty string, a path whose serial part "zz" is not hexadecimal, paths with
        // class suffixes other than the one InterfacePathOf produces, and a path in another form
        // altogether.
        EXPECT_FALSE(sim::ParseInterfacePath(bad, &k, &s)) << bad;
    }
}

TEST_F(RegistryFolder, DeviceTreeOfTheFolder) {
    sim::SimRegistry reg(folder_);
    std::vector<std::string> usb;
    ASSERT_EQ(reg.UsbDevicePaths(&usb), dev::kOk);
    // An empty folder is not an error: the call returns kOk with no paths.
    EXPECT_TRUE(usb.empty());

    Put("TOK_B", Descriptor("TOK_B", "hid"));
    Put("TOK_A", Descriptor("TOK_A", "cdrom,hid"));
    Put("WRONG", Descriptor("OTHER", "hid"));  // serial differs from the file name
    Put("BROKEN", "serial=BROKEN\n");          // incomplete
    ASSERT_EQ(reg.UsbDevicePaths(&usb), dev::kOk);
    // WRONG.dev (serial unlike its file name) and BROKEN.dev (no vid, pid or interfaces) are both
    // left out, leaving TOK_A and TOK_B.
    ASSERT_EQ(usb.size(), 2u);
    // TOK_A comes first although TOK_B was written first. 544f4b5f41 is the bytes of "TOK_A" (54
    // 4f 4b 5f 41) in hexadecimal.
    EXPECT_EQ(usb[0],
              "\\\\?\\usb#vid_347a&pid_1007#544f4b5f41#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");

    // The same device as usb[0], written in upper case.
    std::string node = "USB\\VID_347A&PID_1007\\544F4B5F41";
    std::vector<std::string> kids = reg.Children(node);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_TRUE(reg.Children(kids[0]).empty());
    sim::TokenDescriptor a;
    ASSERT_TRUE(sim::ParseDescriptor(Descriptor("TOK_A", "cdrom,hid"), &a));
    EXPECT_EQ(reg.InterfacePath(kids[0], dev::InterfaceKind::kCdrom),
              sim::InterfacePathOf(a, dev::InterfaceKind::kCdrom));
    EXPECT_EQ(reg.InterfacePath(kids[0], dev::InterfaceKind::kHid),
              sim::InterfacePathOf(a, dev::InterfaceKind::kHid));
    EXPECT_EQ(reg.InterfacePath(kids[0], dev::InterfaceKind::kDisk), "");
    // Interface paths come only from the child, not from the USB node itself.
    EXPECT_EQ(reg.InterfacePath(node, dev::InterfaceKind::kCdrom), "");

    std::string parent;
    ASSERT_TRUE(
        reg.ParentId("usbstor\\cdrom&ven_kalvio&prod_ukey&rev_1.00\\544f4b5f41&0", &parent));
    EXPECT_EQ(parent, "USB\\VID_347A&PID_1007\\544F4B5F41");
    // False because TOK_A lists no disk interface. The next call is false because 544f4b5f42 is
    // "TOK_B", which has no CD-ROM interface.
    EXPECT_FALSE(
        reg.ParentId("usbstor\\disk&ven_kalvio&prod_ukey&rev_1.00\\544f4b5f41&0", &parent));
    EXPECT_FALSE(
        reg.ParentId("usbstor\\cdrom&ven_kalvio&prod_ukey&rev_1.00\\544f4b5f42&0", &parent));

    // Removal shows at once.
    ASSERT_TRUE(kv::plat::RemoveFile(folder_ + "TOK_A.dev"));
    // With no refresh call in between, the child is gone as soon as the file is.
    EXPECT_TRUE(reg.Children(node).empty());
}

TEST_F(RegistryFolder, OpenMapsPathsToSockets) {
    Put("T1", Descriptor("T1", "cdrom,hid"));
    sim::TokenDescriptor d;
    ASSERT_TRUE(sim::ParseDescriptor(Descriptor("T1", "cdrom,hid"), &d));
    sim::SimRegistry reg(folder_);
    std::unique_ptr<dev::HidDevice> hid;
    std::unique_ptr<dev::ScsiDevice> scsi;
    // No socket yet.
    EXPECT_EQ(reg.OpenHid(sim::InterfacePathOf(d, dev::InterfaceKind::kHid), &hid),
              dev::kErrFileNotFound);
    // Wrong kind for the call.
    EXPECT_EQ(reg.OpenScsi(sim::InterfacePathOf(d, dev::InterfaceKind::kHid), &scsi),
              dev::kErrFileNotFound);

    // The socket name is the serial plus the interface kind. The handler answers every request
    // with the same seven bytes.
    FakeServer server(folder_ + "T1.hid",
                      [](const Bytes&) { return Bytes{0, 65, 0, 65, 0, 0, 2}; });
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(reg.OpenHid(sim::InterfacePathOf(d, dev::InterfaceKind::kHid), &hid), dev::kOk);
    dev::HidCaps caps;
    ASSERT_EQ(hid->GetCaps(&caps), dev::kOk);
    // These match hid_report_len=512 and hid_input_len=65 in the descriptor.
    EXPECT_EQ(caps.feature_len, 512);
    EXPECT_EQ(caps.input_len, 65);

    // A socket this process may not open gives access denied (the relay case).
    if (geteuid() != 0) {
        FakeServer locked(folder_ + "T1.cdrom", [](const Bytes&) { return Bytes{0}; });
        ASSERT_EQ(::chmod((folder_ + "T1.cdrom").c_str(), 0), 0);
        EXPECT_EQ(reg.OpenScsi(sim::InterfacePathOf(d, dev::InterfaceKind::kCdrom), &scsi),
                  dev::kErrAccessDenied);
    }
    // The server's destructor joins a thread that stays in recv until this connection closes.
    hid.reset();  // before the server goes
}

TEST_F(RegistryFolder, HidFramingAndDeviceLoss) {
    std::atomic<int> gets{0};
    FakeServer server(folder_ + "H.hid", [&](const Bytes& req) -> std::optional<Bytes> {
        switch (req[0]) {
            case 'S':
                return Bytes{0};
            case 'G': {
                // The length comes little-endian after the opcode: 64 arrives as 'G', 64, 0.
                size_t len = req[1] | (req[2] << 8);
                // The first G gets a normal reply, the second gets four bytes too many, and the
                // third closes the connection.
                if (++gets == 3) return std::nullopt;         // the token goes away
                if (gets == 2) return Bytes(len + 1 + 4, 0);  // longer than asked for
                Bytes r(len + 1, 0);
                // A reply is one leading byte plus the report, so r[2] lands in got[1].
                r[2] = 'K';
                return r;
            }
        }
        return Bytes{1};
    });
    ASSERT_TRUE(server.ok());
    uint32_t err;
    int fd = sim::ConnectSeqPacket(folder_ + "H.hid", &err);
    ASSERT_GE(fd, 0);
    sim::SockHid hid(fd);
    Bytes report(64, 0);
    report[1] = 'K';
    report[63] = 0x5A;
    ASSERT_EQ(hid.SetFeature(report.data(), report.size()), dev::kOk);
    Bytes got(64, 0xEE);
    ASSERT_EQ(hid.GetFeature(got.data(), got.size()), dev::kOk);
    EXPECT_EQ(got[1], 'K');
    // The zeroed reply overwrote the 0xEE fill right to the end of the report.
    EXPECT_EQ(got[63], 0);
    // An oversize reply is refused and nothing beyond the report is written.
    Bytes guard(80, 0xEE);
    EXPECT_NE(hid.GetFeature(guard.data(), 64), dev::kOk);
    EXPECT_EQ(guard[64], 0xEE);
    // Once the server has closed the connection, this call and the next both return
    // kErrDeviceNotConnected.
    EXPECT_EQ(hid.GetFeature(got.data(), got.size()), dev::kErrDeviceNotConnected);
    EXPECT_EQ(hid.GetFeature(got.data(), got.size()), dev::kErrDeviceNotConnected);

    std::vector<Bytes> reqs = server.requests();
    ASSERT_GE(reqs.size(), 2u);
    ASSERT_EQ(reqs[0].size(), 65u);
    EXPECT_EQ(reqs[0][0], 'S');
    // SetFeature sent 'S' plus the 64-byte report, so report[63] sits at index 64.
    EXPECT_EQ(reqs[0][64], 0x5A);
    EXPECT_EQ(reqs[1], (Bytes{'G', 64, 0}));
}

TEST_F(RegistryFolder, ScsiFramingAndLengthChecks) {
    std::atomic<int> ins{0};
    FakeServer server(folder_ + "C.cdrom", [&](const Bytes& req) -> std::optional<Bytes> {
        // The request is 'X', the CDB length, the CDB, then the direction byte (1 out, 2 in) and a
        // four-byte little-endian length. Out requests also carry the data: 5, 0, 0, 0 and five
        // bytes in expect_out.
        size_t cdb_len = req[1];
        uint8_t dir = req[2 + cdb_len];
        if (dir == 1) return Bytes{0, 0, 0, 0, 0};
        ++ins;
        // A reply is a status byte, a four-byte little-endian length, then data. Here the status
        // is 0, the length 3 and the data 2, 0x90, 0, which gives data_len 3.
        if (ins == 1) return Bytes{0, 3, 0, 0, 0, 2, 0x90, 0x00};
        if (ins == 2) return Bytes{0, 0, 2, 0, 0};  // claims 512 bytes of a 256-byte transfer
        return Bytes{2, 0, 0, 0, 0};                // check condition
    });
    ASSERT_TRUE(server.ok());
    uint32_t err;
    int fd = sim::ConnectSeqPacket(folder_ + "C.cdrom", &err);
    ASSERT_GE(fd, 0);
    sim::SockScsi scsi(fd);
    uint8_t data[272] = {0xB0, 0x61, 0x00, 0x00, 0x30};
    dev::ScsiRequest out = kv_test::TokenScsiOut(data, 5);
    ASSERT_EQ(scsi.PassThrough(&out), dev::kOk);
    EXPECT_EQ(out.scsi_status, dev::kScsiGood);
    dev::ScsiRequest in = out;
    in.direction = dev::ScsiDirection::kIn;
    in.transfer_len = 256;
    ASSERT_EQ(scsi.PassThrough(&in), dev::kOk);
    EXPECT_EQ(in.data_len, 3u);
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(data[1], 0x90);
    // A length of 512 against transfer_len 256 gives kErrIoDevice. The connection stays usable,
    // because the next call succeeds.
    EXPECT_EQ(scsi.PassThrough(&in), dev::kErrIoDevice);
    ASSERT_EQ(scsi.PassThrough(&in), dev::kOk);
    // A nonzero status byte (2) is not a call failure: PassThrough returns kOk and reports it in
    // scsi_status.
    EXPECT_EQ(in.scsi_status, dev::kScsiCheckCondition);

    std::vector<Bytes> reqs = server.requests();
    ASSERT_GE(reqs.size(), 2u);
    Bytes expect_out{'X', 10, 0xFF, 0x4B, 0x56, 0x54, 0x4B, 0x02, 0, 0, 0,
                     0,   1,  5,    0,    0,    0,    0xB0, 0x61, 0, 0, 0x30};
    EXPECT_EQ(reqs[0], expect_out);
    Bytes expect_in{'X', 10, 0xFF, 0x4B, 0x56, 0x54, 0x4B, 0x02, 0, 0, 0, 0, 2, 0, 1, 0, 0};
    EXPECT_EQ(reqs[1], expect_in);
}

TEST_F(RegistryFolder, WatchSeesArrivalAndRemoval) {
    // Points CreateDeviceWatch at this test's folder, and it must be set before the watch is
    // created.
    ASSERT_EQ(setenv("KVSOFT_TOKEN_DIR", folder_.c_str(), 1), 0);
    Put("OLD", Descriptor("OLD", "hid"));
    std::unique_ptr<dev::DeviceWatch> watch = dev::CreateDeviceWatch();
    ASSERT_NE(watch, nullptr);
    std::vector<dev::DeviceEvent> ev;
    // OLD was there before the watch began, so it is not reported as an arrival.
    EXPECT_FALSE(watch->Wait(50, &ev));

    Put("NEW1", Descriptor("NEW1", "cdrom,hid"));
    ASSERT_TRUE(watch->Wait(30000, &ev));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, dev::DeviceEvent::Kind::kArrival);
    EXPECT_EQ(ev[0].serial, "NEW1");
    ASSERT_EQ(ev[0].paths.size(), 2u);
    // The CD-ROM path comes first, in line with the CD-ROM, HID, disk order of the interfaces.
    EXPECT_NE(ev[0].paths[0].find("cdrom"), std::string::npos);

    ASSERT_TRUE(kv::plat::RemoveFile(folder_ + "OLD.dev"));
    ASSERT_TRUE(watch->Wait(30000, &ev));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, dev::DeviceEvent::Kind::kRemoval);
    EXPECT_EQ(ev[0].serial, "OLD");
    EXPECT_EQ(ev[0].paths.size(), 1u);

    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Cancel from another thread ends the pending five-second Wait early, with false.
        watch->Cancel();
    });
    EXPECT_FALSE(watch->Wait(5000, &ev));
    canceller.join();
    unsetenv("KVSOFT_TOKEN_DIR");
}
