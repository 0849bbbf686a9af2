#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <memory>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "child.h"
#include "client.h"
#include "temp_folder.h"
#include "wait_for.h"
#include "token_sim/sim_os.h"
#include "token_sim/server.h"
#include "sim_process.h"

using namespace kv::sim;
using namespace kv::sim::test;

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim.start({{"SIM0001", AppMode::One, kIfCdrom | kIfHid | kIfDisk},
                             {"SIM0002", AppMode::One, kIfHid}}),
                  "");
    }
    std::string sock(const std::string& serial, const char* suffix) {
        return sim.tokenDir() + "/" + serial + suffix;
    }
    SimProcess sim;
};

TEST_F(ServerTest, DescriptorListsTheToken) {
    std::string d = readText(sock("SIM0001", ".dev"));
    EXPECT_EQ(d,
              "serial=SIM0001\nvid=347a\npid=1007\ninterfaces=cdrom,hid,disk\nhid_report_len=512\n"
              "hid_input_len=65\nhid_output_len=65\npid_of_server=" +
                  std::to_string(sim.pid()) + "\n");
    EXPECT_NE(readText(sock("SIM0002", ".dev")).find("interfaces=hid\n"), std::string::npos);
    EXPECT_TRUE(os::fileExists(sock("SIM0001", ".cdrom")));
    EXPECT_TRUE(os::fileExists(sock("SIM0001", ".disk")));
    EXPECT_FALSE(os::fileExists(sock("SIM0002", ".cdrom")));
    struct stat st {};
    ASSERT_EQ(stat(sock("SIM0001", ".hid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerTest, HidFraming) {
    Conn c(sock("SIM0001", ".hid"));
    ASSERT_TRUE(c.ok());
    auto info = c.call({'I'});
    ASSERT_TRUE(info);
    EXPECT_EQ(hexText(*info), "00 41 00 41 00 00 02");
    // No command yet: not ready.
    auto idle = hidGet(c);
    ASSERT_TRUE(idle && idle->size() == 513);
    EXPECT_EQ((*idle)[2], 0);
    int polls = 0;
    auto ans = hidExchange(c, hex("B0 61 00 00 30"), &polls);
    ASSERT_TRUE(ans);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(ans->size(), 50u);
    EXPECT_EQ(std::string(ans->begin(), ans->begin() + 7), "SIM0001");
    EXPECT_EQ(hexText(Bytes(ans->end() - 2, ans->end())), "90 00");
    // The answer is handed out once.
    auto again = hidGet(c);
    ASSERT_TRUE(again);
    EXPECT_NE((*again)[2], 'K');
    // Bad requests.
    EXPECT_EQ(hidSet(c, Bytes(100, 0)), 1);  // wrong report length
    Bytes bad = hidCommandReport(hex("B0 61 00 00 30"));
    bad[3] = 'X';
    EXPECT_EQ(hidSet(c, bad), 2);  // not a command report
    auto wrongLen = hidGet(c, 64);
    ASSERT_TRUE(wrongLen);
    EXPECT_EQ((*wrongLen)[0], 1);
    EXPECT_EQ(wrongLen->size(), 65u);
    // An APDU length beyond the report is answered 67 00.
    Bytes overlong = hidCommandReport(hex("B0 61 00 00 30"));
    overlong[4] = 0x02;
    overlong[5] = 0x00;
    ASSERT_EQ(hidSet(c, overlong), 0);
    auto r = hidGet(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(hexText(Bytes(r->begin() + 5, r->begin() + 9)), "00 02 67 00");
}

TEST_F(ServerTest, HidDelayAndFaults) {
    Conn c(sock("SIM0001", ".hid"));
    ASSERT_EQ(sim.control("SIM0001", "delay 2"), "ok");
    int polls = 0;
    auto ans = hidExchange(c, hex("B0 62 00 00 04"), &polls);
    ASSERT_TRUE(ans);
    EXPECT_EQ(polls, 3);  // two not-ready answers, then the answer
    EXPECT_EQ(hexText(*ans), "03 01 80 00 90 00");
    ASSERT_TRUE(hidExchange(c, hex("B0 62 00 00 04"), &polls));
    EXPECT_EQ(polls, 1);  // the delay applied to one answer only

    struct Case {
        const char* fault;
        uint16_t length;
    } cases[] = {{"short", 5}, {"overlong", 507}, {"none", 6}};
    for (const auto& f : cases) {
        ASSERT_EQ(sim.control("SIM0001", std::string("fault ") + f.fault), "ok");
        ASSERT_EQ(hidSet(c, hidCommandReport(hex("B0 62 00 00 04"))), 0);
        auto r = hidGet(c);
        ASSERT_TRUE(r);
        EXPECT_EQ(std::string(r->begin() + 2, r->begin() + 5), "KVR");
        EXPECT_EQ(size_t((*r)[5]) << 8 | (*r)[6], f.length) << f.fault;
    }
}

TEST_F(ServerTest, ScsiFraming) {
    for (const char* iface : {".cdrom", ".disk"}) {
        Conn c(sock("SIM0001", iface));
        ASSERT_TRUE(c.ok());
        auto d = scsiExchange(c, hex("B0 93 00 00 08"));
        ASSERT_TRUE(d) << iface;
        ASSERT_EQ(d->size(), 11u);
        EXPECT_EQ((*d)[0], 10);
        EXPECT_EQ(hexText(Bytes(d->end() - 2, d->end())), "90 00");
        // Data-in without a pending answer, other CDBs and malformed requests.
        auto none = c.call(scsiRequest(vendorCdb(), 2, 256));
        ASSERT_TRUE(none);
        EXPECT_EQ(hexText(*none), "02 00 00 00 00");
        auto inquiry = c.call(scsiRequest(hex("12 00 00 00 24 00"), 2, 36));
        ASSERT_TRUE(inquiry);
        EXPECT_EQ((*inquiry)[0], 2);
        auto shortOut = c.call(scsiRequest(vendorCdb(), 1, 10, hex("B0 62 00 00 04")));
        ASSERT_TRUE(shortOut);
        EXPECT_EQ((*shortOut)[0], 2);
        auto garbage = c.call(hex("58 20 FF"));
        ASSERT_TRUE(garbage);
        EXPECT_EQ((*garbage)[0], 2);
    }
    // The data-in carries at most the transfer length.
    Conn c(sock("SIM0001", ".cdrom"));
    ASSERT_EQ((*c.call(scsiRequest(vendorCdb(), 1, 5, hex("B0 61 00 00 30"))))[0], 0);
    auto cut = c.call(scsiRequest(vendorCdb(), 2, 8));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 5u + 8);
    EXPECT_EQ((*cut)[5], 50);
}

TEST_F(ServerTest, ScsiFaults) {
    Conn c(sock("SIM0001", ".cdrom"));
    ASSERT_EQ(sim.control("SIM0001", "fault short"), "ok");
    auto d = scsiExchange(c, hex("B0 62 00 00 04"));
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0], 6);
    EXPECT_EQ(d->size(), 6u);  // one byte short of the announced answer
    ASSERT_EQ(sim.control("SIM0001", "fault overlong"), "ok");
    d = scsiExchange(c, hex("B0 62 00 00 04"));
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[0], 255);
    EXPECT_EQ(d->size(), 7u);
    // SCSI answers are never late.
    ASSERT_EQ(sim.control("SIM0001", "delay 5"), "ok");
    d = scsiExchange(c, hex("B0 62 00 00 04"));
    ASSERT_TRUE(d);
    EXPECT_EQ(hexText(*d), "06 03 01 80 00 90 00");
}

TEST_F(ServerTest, InsertRemoveAndControl) {
    Conn hid(sock("SIM0002", ".hid"));
    ASSERT_TRUE(hid.ok());
    EXPECT_EQ(sim.control("SIM0002", "info"),
              "ok serial=SIM0002 inserted=1 version=03018000 mode=one interfaces=hid generation=0 "
              "label=");
    ASSERT_EQ(sim.control("SIM0002", "remove"), "ok");
    EXPECT_FALSE(os::fileExists(sock("SIM0002", ".dev")));
    EXPECT_FALSE(os::fileExists(sock("SIM0002", ".hid")));
    EXPECT_TRUE(os::fileExists(sock("SIM0002", ".ctl")));
    EXPECT_FALSE(hid.call({'I'}).has_value());  // the connection is cut
    EXPECT_FALSE(Conn(sock("SIM0002", ".hid")).ok());
    EXPECT_NE(sim.control("SIM0002", "info").find("inserted=0"), std::string::npos);
    ASSERT_EQ(sim.control("SIM0002", "insert"), "ok");
    EXPECT_TRUE(sim.waitDescriptor("SIM0002", true));
    Conn again(sock("SIM0002", ".hid"));
    EXPECT_TRUE(hidExchange(again, hex("B0 62 00 00 04")).has_value());

    struct Case {
        const char* cmd;
        const char* reply;
    } cases[] = {
        {"power-cycle", "ok"},
        {"save", "ok"},
        {"press", "ok"},
        {"refuse", "ok"},
        {"delay x", "err delay needs a poll count 0..100000"},
        {"delay -1", "err delay needs a poll count 0..100000"},
        {"fault sometimes", "err fault none|short|overlong"},
        {"launch", "err unknown command"},
        {"chmod hid 644", "ok"},
        {"chmod usb 600", "err chmod cdrom|hid|disk MODE"},
    };
    for (const auto& c : cases) EXPECT_EQ(sim.control("SIM0002", c.cmd), c.reply) << c.cmd;
    struct stat st {};
    ASSERT_EQ(stat(sock("SIM0002", ".hid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // quit ends one token; the process serves the other on.
    ASSERT_EQ(sim.control("SIM0002", "quit"), "ok");
    EXPECT_TRUE(sim.waitDescriptor("SIM0002", false));
    EXPECT_FALSE(os::fileExists(sock("SIM0002", ".ctl")));
    EXPECT_EQ(sim.control("SIM0001", "info").substr(0, 19), "ok serial=SIM0001 i");
    ASSERT_EQ(sim.control("SIM0001", "quit"), "ok");
    for (int i = 0; i < 500 && kill(sim.pid(), 0) == 0 && waitpid(sim.pid(), nullptr, WNOHANG) == 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Blank and malformed arguments get an error reply; none of them may end the
// simulator (a blank chmod mode once did, leaving descriptors nobody served).
TEST_F(ServerTest, MalformedControlCommandsKeepTheSimulatorServing) {
    struct Case {
        const char* cmd;
        const char* reply;
    } cases[] = {
        {"chmod hid ", "err chmod cdrom|hid|disk MODE"},
        {"chmod hid    ", "err chmod cdrom|hid|disk MODE"},
        {"chmod hid \t ", "err chmod cdrom|hid|disk MODE"},
        {"chmod hid", "err chmod cdrom|hid|disk MODE"},
        {"chmod", "err chmod cdrom|hid|disk MODE"},
        {"chmod   ", "err chmod cdrom|hid|disk MODE"},
        {"chmod hid 0600 x", "err chmod cdrom|hid|disk MODE"},
        {"chmod hid 1000", "err chmod cdrom|hid|disk MODE"},
        {"chmod hid -1", "err chmod cdrom|hid|disk MODE"},
        {"chmod hid 9", "err chmod cdrom|hid|disk MODE"},
        {"chmod hid 99999999999999999999999", "err chmod cdrom|hid|disk MODE"},
        {"delay", "err delay needs a poll count 0..100000"},
        {"delay 100001", "err delay needs a poll count 0..100000"},
        {"delay 99999999999999999999999", "err delay needs a poll count 0..100000"},
        {"fault", "err fault none|short|overlong"},
        {"restart 4", "err restart [1|2|3]"},
        {"button", "err button manual|auto-press|auto-refuse"},
        {"stats now", "err stats [reset]"},
        {"   ", "err unknown command"},
        {"\n", "err unknown command"},
        {"chmod hid 0640", "ok"},  // still taken after all of the above
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim.control("SIM0001", c.cmd), c.reply) << "[" << c.cmd << "]";
    EXPECT_EQ(sim.control("SIM0001", "info").substr(0, 19), "ok serial=SIM0001 i");
    EXPECT_EQ(waitpid(sim.pid(), nullptr, WNOHANG), 0);
    Conn hid(sock("SIM0001", ".hid"));
    EXPECT_TRUE(hidExchange(hid, hex("B0 62 00 00 04")).has_value());
    struct stat st {};
    ASSERT_EQ(stat(sock("SIM0001", ".hid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The parser on its own: every well-formed command, and words after the ones a
// command takes.
TEST(ControlCommandParser, TakesTheDocumentedForms) {
    using K = ControlCommand::Kind;
    struct Case {
        const char* line;
        K kind;
    } cases[] = {
        {"insert", K::Insert},
        {"remove", K::Remove},
        {"power-cycle", K::PowerCycle},
        {"delay 7", K::Delay},
        {"fault short", K::SetFault},
        {"press", K::Button},
        {"refuse", K::Button},
        {"restart", K::Button},
        {"restart 3", K::Button},
        {"button auto-press", K::SetButtonMode},
        {"display", K::Display},
        {"save", K::Save},
        {"info", K::Info},
        {"chmod disk 0", K::Chmod},
        {"quit", K::Quit},
        {"stats", K::Stats},
        {"stats reset", K::Stats},
        {"timing", K::Timing},
        {"timing reset", K::Timing},
        {"  delay\t7  trailing", K::Delay},
        {"kill-writer 3", K::KillWriter},
        {"kill-writer 0", K::KillWriter},
    };
    for (const auto& c : cases) {
        ControlCommand cmd;
        EXPECT_EQ(parseControlCommand(c.line, &cmd), "") << c.line;
        EXPECT_EQ(cmd.kind, c.kind) << c.line;
    }
    ControlCommand cmd;
    ASSERT_EQ(parseControlCommand("chmod cdrom 0755", &cmd), "");
    EXPECT_EQ(cmd.interfaceSlot, 0);
    EXPECT_EQ(cmd.mode, 0755u);
    ASSERT_EQ(parseControlCommand("delay 100000", &cmd), "");
    EXPECT_EQ(cmd.delay, 100000);
    ASSERT_EQ(parseControlCommand("kill-writer 12", &cmd), "");
    EXPECT_EQ(cmd.writes, 12);
    for (const char* bad :
         {"kill-writer", "kill-writer -1", "kill-writer 2x", "kill-writer 100001"})
        EXPECT_EQ(parseControlCommand(bad, &cmd), "kill-writer needs a write count 0..100000")
            << bad;
    // An empty packet cannot travel on the socket; the parser refuses it too.
    EXPECT_EQ(parseControlCommand("", &cmd), "unknown command");
}

// "kill-writer N": the process that sends the Nth saving command is killed
// before its answer; the command is on the token, later ones are not. Reads
// do not count.
TEST_F(ServerTest, KillWriterEndsTheWriterAfterItsNthWrite) {
    {
        Conn c(sock("SIM0002", ".hid"));
        ASSERT_EQ(hexText(*hidExchange(c, hex("B0 E0 08 00 01 00"))), "90 00");
        ASSERT_EQ(hexText(*hidExchange(c, hex("B0 E0 05 01 04 00 00 00 00"))), "90 00");
    }
    ASSERT_EQ(sim.control("SIM0002", "kill-writer 3"), "ok");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Conn c(sock("SIM0002", ".hid"));
        hidExchange(c, hex("B0 A4 05 01 00"));
        for (uint8_t i = 1; i <= 5; ++i) {
            hidExchange(c, hex("B0 36 00 00 01"));
            hidExchange(c, Bytes{0xB0, 0x33, 0x00, i, 0x01, i});
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(kv_test::WaitPid(child, &status), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    Conn c(sock("SIM0002", ".hid"));
    ASSERT_EQ(hexText(*hidExchange(c, hex("B0 A4 05 01 00"))), "90 00");
    EXPECT_EQ(hexText(*hidExchange(c, hex("B0 36 00 00 06"))), "00 01 02 03 00 00 90 00");
    // Fired once: the next writer goes on.
    EXPECT_EQ(hexText(*hidExchange(c, hex("B0 33 00 04 01 04"))), "90 00");
}

TEST_F(ServerTest, PowerCycleDropsSessionState) {
    Conn c(sock("SIM0001", ".hid"));
    ASSERT_EQ(hexText(*hidExchange(c, hex("B0 E0 08 00 01 00"))), "90 00");
    ASSERT_EQ(hexText(*hidExchange(c, hex("B0 E0 05 01 04 00 00 00 00"))), "90 00");
    ASSERT_EQ(hexText(*hidExchange(c, hex("B0 33 00 00 01 7E"))), "90 00");
    ASSERT_EQ(sim.control("SIM0001", "power-cycle"), "ok");
    EXPECT_EQ(hexText(*hidExchange(c, hex("B0 36 00 00 01"))), "69 86");  // nothing selected
    ASSERT_EQ(hexText(*hidExchange(c, hex("B0 A4 05 01 00"))), "90 00");
    EXPECT_EQ(hexText(*hidExchange(c, hex("B0 36 00 00 01"))), "7E 90 00");  // the data stayed
    // So does removal and insertion.
    ASSERT_EQ(sim.control("SIM0001", "remove"), "ok");
    ASSERT_EQ(sim.control("SIM0001", "insert"), "ok");
    Conn c2(sock("SIM0001", ".cdrom"));
    auto d = scsiExchange(c2, hex("B0 36 00 00 01"));
    ASSERT_TRUE(d);
    EXPECT_EQ(hexText(*d), "02 69 86");
}

TEST_F(ServerTest, SigtermRemovesEverything) {
    sim.stop();
    ASSERT_TRUE(WIFEXITED(sim.lastStatus()));
    EXPECT_EQ(WEXITSTATUS(sim.lastStatus()), 0);
    for (const char* s : {".dev", ".ctl", ".hid", ".cdrom", ".disk"}) {
        EXPECT_FALSE(os::fileExists(sock("SIM0001", s))) << s;
        EXPECT_FALSE(os::fileExists(sock("SIM0002", s))) << s;
    }
}

TEST_F(ServerTest, SigintRemovesEverythingToo) {
    ASSERT_EQ(::kill(sim.pid(), SIGINT), 0);
    EXPECT_TRUE(sim.waitDescriptor("SIM0001", false));
    sim.stop();
    ASSERT_TRUE(WIFEXITED(sim.lastStatus()));
    EXPECT_EQ(WEXITSTATUS(sim.lastStatus()), 0);
    EXPECT_FALSE(os::fileExists(sock("SIM0002", ".ctl")));
}

TEST_F(ServerTest, ImageIsServedByOneProcessOnly) {
    SimProcess other;
    // Same token folder, same image: the second simulator refuses.
    std::string bin = SimProcess::binaryPath();
    std::string cmd =
        bin + " serve " + sim.imagePath("SIM0002") + " --dir " + sim.tokenDir() + " 2>/dev/null";
    EXPECT_NE(system(cmd.c_str()), 0);
    EXPECT_EQ(sim.control("SIM0002", "info").substr(0, 2), "ok");
}

TEST(ServerCommandLine, CreateServeCtl) {
    SimProcess sim;
    std::string bin = SimProcess::binaryPath();
    std::string img = sim.folder() + "/cli.img";
    std::string create = bin + " create " + img +
                         " --serial CLI-1 --mode multi --interfaces hid,disk --version 03000020"
                         " --device-id 0102030405060708 >/dev/null";
    ASSERT_EQ(system(create.c_str()), 0);
    EXPECT_NE(system((create + " 2>/dev/null").c_str()), 0);  // no silent overwrite
    EXPECT_NE(system((bin + " create " + img + "x --serial 'a b' 2>/dev/null").c_str()), 0);
    TokenState s;
    ASSERT_EQ(loadImage(img, s), "");
    EXPECT_EQ(s.serial, "CLI-1");
    EXPECT_EQ(s.mode, AppMode::Multi);
    EXPECT_EQ(s.interfaces, kIfHid | kIfDisk);
    EXPECT_EQ(hexText(Bytes(s.deviceId.begin(), s.deviceId.end())), "01 02 03 04 05 06 07 08");

    // Serve with --removed: control socket only, then insert through `ctl`.
    std::rename(img.c_str(), sim.imagePath("CLI-1").c_str());
    ASSERT_EQ(sim.serve({"CLI-1"}, {"--removed"}), "");
    EXPECT_FALSE(os::fileExists(sim.tokenDir() + "/CLI-1.dev"));
    std::string ctl = bin + " ctl CLI-1 insert --dir " + sim.tokenDir() + " >/dev/null";
    ASSERT_EQ(system(ctl.c_str()), 0);
    EXPECT_TRUE(sim.waitDescriptor("CLI-1", true));
    EXPECT_NE(system((bin + " ctl CLI-1 bogus --dir " + sim.tokenDir() + " >/dev/null").c_str()),
              0);
    EXPECT_NE(system((bin + " ctl NOSUCH info --dir " + sim.tokenDir() + " 2>/dev/null").c_str()),
              0);

    // A damaged image is refused, not served.
    std::string broken = sim.folder() + "/broken.img";
    ASSERT_EQ(system((bin + " create " + broken + " --serial BROKEN >/dev/null").c_str()), 0);
    std::FILE* f = std::fopen(broken.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 20, SEEK_SET);
    std::fputc('#', f);
    std::fclose(f);
    EXPECT_NE(
        system((bin + " serve " + broken + " --dir " + sim.tokenDir() + " 2>/dev/null").c_str()),
        0);
    EXPECT_FALSE(os::fileExists(sim.tokenDir() + "/BROKEN.ctl"));
}

// What `serve` says about images and token folders it cannot use: the name
// and the real cause, never a stale "Success".
TEST(ServerCommandLine, ErrorMessagesNameTheRealCause) {
    SimProcess sim;
    const std::string bin = SimProcess::binaryPath();
    const std::string dir = sim.folder() + "/cli";
    ASSERT_EQ(os::makeFolder(dir), "");
    const std::string img = dir + "/ok.img", file = dir + "/file", big = dir + "/big.img";
    const std::string deep = dir + "/" + std::string(96, 'd');
    ASSERT_EQ(system((bin + " create " + img + " --serial CLI-2 >/dev/null").c_str()), 0);
    std::ofstream(file) << "x";
    std::ofstream(big).close();
    ASSERT_EQ(::truncate(big.c_str(), 16 * 1024 * 1024 + 1), 0);  // sparse: nothing written
    struct Case {
        std::string args, message;
    } cases[] = {
        {"/dev/zero", "cannot read /dev/zero: is not a regular file"},
        {dir, "cannot read " + dir + ": is a directory"},
        {dir + "/missing.img", "cannot read " + dir + "/missing.img: No such file or directory"},
        {big, "cannot read " + big + ": is larger than 16777216 bytes"},
        {img + " --dir ''", "cannot create a folder without a name"},
        {img + " --dir " + file, "cannot create " + file + ": Not a directory"},
        {img + " --dir " + file + "/tokens", "cannot create " + file + "/tokens: Not a directory"},
        // A folder too deep for the token's socket addresses (clients use the
        // same names): refused before anything is made.
        {img + " --dir " + deep, "cannot serve token CLI-2 in " + deep + ": the socket address " +
                                     deep + "/CLI-2.cdrom is " + std::to_string(deep.size() + 12) +
                                     " bytes long, above the limit of 107 bytes of a local socket"},
    };
    for (const Case& c : cases) {
        const std::string out = dir + "/out";
        const int rc =
            system(("timeout 20 " + bin + " serve " + c.args + " >" + out + " 2>&1").c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << c.args << " " << rc;
        EXPECT_EQ(readText(out), "kvtoken-sim: " + c.message + "\n") << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(deep));
    // `create --force` replaces an image, never a device, pipe or socket.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir + "/out";
    const int rc = system((bin + " create " + fifo + " --force >" + out + " 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
    EXPECT_EQ(readText(out), "kvtoken-sim: cannot replace " + fifo + ": is not a regular file\n");
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A socket's name shows only once the socket listens, so whoever finds it
// (a test's harness, the library's discovery, `ctl`) can connect at once.
// listen() is made slow in the simulator (slow_listen.cpp): a name that
// showed at bind() would refuse connections for 300 ms.
TEST(ServerSockets, ANameShowsOnlyOnceItsSocketListens) {
    SimProcess sim;
    ASSERT_EQ(sim.createImages({{"LATE01", AppMode::One, kIfCdrom | kIfHid | kIfDisk}}), "");
    std::string asan = "verify_asan_link_order=0";  // the shim comes before the sanitizer
    if (const char* o = std::getenv("ASAN_OPTIONS"); o != nullptr && *o != '\0')
        asan = std::string(o) + ":" + asan;
    kv_test::Child serve;
    ASSERT_EQ(serve.Start({SimProcess::binaryPath(), "serve", sim.imagePath("LATE01"), "--dir",
                           sim.tokenDir()},
                          {"LD_PRELOAD=" KV_SLOW_LISTEN_LIB, "ASAN_OPTIONS=" + asan,
                           "KV_SLOW_LISTEN_MARK=" + sim.folder() + "/listens"},
                          sim.folder() + "/sim.log"),
              "");
    const std::string base = sim.tokenDir() + "/LATE01";
    std::vector<std::string> names = {".ctl", ".cdrom", ".hid", ".disk"};
    std::vector<std::string> refused;
    // Each name is tried the moment it is found; the descriptor comes last.
    ASSERT_TRUE(kv_test::WaitUntil(
        [&] {
            for (auto n = names.begin(); n != names.end();) {
                if (!os::fileExists(base + *n)) {
                    ++n;
                    continue;
                }
                if (!kv_test::Accepts(base + *n, SOCK_SEQPACKET))
                    refused.push_back(*n + ": " + std::strerror(errno));
                n = names.erase(n);
            }
            return (names.empty() && os::fileExists(base + ".dev")) || !serve.Running();
        },
        kv_test::kEventCapMs, 1))
        << sim.log();
    ASSERT_TRUE(serve.Running()) << sim.log();
    // The slow listen() was in the simulator: one mark per socket.
    EXPECT_EQ(readText(sim.folder() + "/listens"), "listen\nlisten\nlisten\nlisten\n");
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
    // No name of the simulator's own is left beside them.
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(sim.tokenDir()))
        if (e.path().filename().string().find('~') != std::string::npos)
            entries.push_back(e.path().filename().string());
    EXPECT_TRUE(entries.empty()) << ::testing::PrintToString(entries);
    EXPECT_EQ(serve.Stop(), 0);
}

// `create --personalised` serves the blank token for a moment in a private
// folder: its socket addresses fit whatever the temporary folder's path is.
TEST(ServerCommandLine, PersonalisesWhateverTheTemporaryFolder) {
    kv_test::TempFolder work("kvlong");
    std::string deep = work.path();
    while (deep.size() < 100) {
        const size_t left = 100 - deep.size();
        deep += "/" + std::string(left > 32 ? 30 : left == 32 ? 29 : left - 1, 't');
    }
    ASSERT_EQ(deep.size(), 100u);
    ASSERT_TRUE(std::filesystem::create_directories(deep));
    const struct {
        const char* what;
        std::vector<std::string> env;
    } cases[] = {
        {"TMPDIR", {"TMPDIR=" + deep, "XDG_RUNTIME_DIR"}},
        {"XDG_RUNTIME_DIR", {"XDG_RUNTIME_DIR=" + deep}},
    };
    for (const auto& c : cases) {
        const std::string img = work.Path("long.img");
        const kv_test::ProgramResult r =
            kv_test::RunProgram({SimProcess::binaryPath(), "create", img, "--serial",
                                 "KVCERT04LONGNAME", "--personalised", "--force"},
                                c.env);
        ASSERT_EQ(r.exit, 0) << c.what << ": " << r.output;
        TokenState t;
        ASSERT_EQ(loadImage(img, t), "") << c.what;
        EXPECT_EQ(t.label(), "Key Device") << c.what;
        EXPECT_TRUE(t.pins.count(1) && t.pins.count(2)) << c.what;
        // Nothing is left in the folders it used.
        EXPECT_TRUE(std::filesystem::is_empty(deep)) << c.what;
    }
}

}  // namespace

namespace {

// Secure messaging through the sockets: the session lives in the running
// token only, the PIN counter in the image.
TEST_F(ServerTest, SecureSessionEndsWithPowerPinCounterStays) {
    const Bytes transportKey = hex("00112233445566778899AABBCCDDEEFF");
    Conn hid(sock("SIM0001", ".hid"));
    auto exchange = [&](const Bytes& apdu) { return hexText(*hidExchange(hid, apdu)); };
    ASSERT_EQ(exchange(hex("B0 E0 08 00 01 00")), "90 00");
    ASSERT_EQ(exchange(cat(hex("B0 E0 06 03 17 00 00 00 00 03 FF 00"), transportKey)), "90 00");
    ASSERT_EQ(exchange(hex("B0 E0 01 01 0D 00 FF 01 00 02 06 01 39 30 37 31 34 32")), "90 00");
    auto openSession = [&]() {
        Bytes ch = *hidExchange(hid, hex("B0 84 00 00 08"));
        EXPECT_EQ(ch.size(), 10u);
        EXPECT_EQ(exchange(cat(hex("B0 82 00 03 08"),
                               ede2(transportKey, Bytes(ch.begin(), ch.begin() + 8), true))),
                  "90 00");
        Bytes k = *hidExchange(hid, hex("B0 91 00 00 10"));
        EXPECT_EQ(k.size(), 18u);
        return ede2(transportKey, Bytes(k.begin(), k.begin() + 16), false);
    };
    Bytes key = openSession();
    EXPECT_EQ(exchange(secureCommand(key, "B4 20 00 01", hex("31 31 31"))), "63 C5");
    EXPECT_EQ(exchange(secureCommand(key, "B4 20 00 01", hex("39 30 37 31 34 32"))), "90 00");
    EXPECT_EQ(exchange(secureCommand(key, "B4 20 00 01", hex("31 31 31"))), "63 C5");
    // An enciphered answer over SCSI: 63 bytes of serial number in a 64-byte body.
    Conn cd(sock("SIM0001", ".cdrom"));
    auto wrapped = scsiExchange(cd, hex("B4 61 00 00 3F"));
    ASSERT_TRUE(wrapped);
    ASSERT_EQ(wrapped->size(), 1u + 64 + 2);
    Bytes plain = ede2(key, Bytes(wrapped->begin() + 1, wrapped->end() - 2), false);
    EXPECT_EQ(plain[0], 0x3F);
    EXPECT_EQ(std::string(plain.begin() + 1, plain.begin() + 8), "SIM0001");

    // Removal cuts the power: no session key any more.
    ASSERT_EQ(sim.control("SIM0001", "remove"), "ok");
    ASSERT_EQ(sim.control("SIM0001", "insert"), "ok");
    Conn hid2(sock("SIM0001", ".hid"));
    EXPECT_EQ(
        hexText(*hidExchange(hid2, secureCommand(key, "B4 20 00 01", hex("39 30 37 31 34 32")))),
        "69 82");

    // A new simulator process serves the same image: the counter is still 5.
    sim.stop();
    ASSERT_EQ(sim.serve({"SIM0001"}), "");
    Conn hid3(sock("SIM0001", ".hid"));
    EXPECT_EQ(hexText(*hidExchange(hid3, hex("B0 25 00 01 01"))), "05 90 00");
    EXPECT_EQ(
        hexText(*hidExchange(hid3, secureCommand(key, "B4 20 00 01", hex("39 30 37 31 34 32")))),
        "69 82");
}

}  // namespace

namespace {

// "stats" counts the commands the chip processed over every interface and the
// requests answered (a HID command is a set and a poll, a SCSI one a data-out
// and a data-in), with the time spent on them; "stats reset" starts again.
uint64_t statField(const std::string& reply, const std::string& name) {
    const size_t at = reply.find(" " + name + "=");
    return at == std::string::npos ? ~uint64_t(0) : std::stoull(reply.substr(at + name.size() + 2));
}

TEST_F(ServerTest, StatsCountCommandsRequestsAndTime) {
    std::string s = sim.control("SIM0001", "stats");
    ASSERT_EQ(s, "ok commands=0 requests=0 busy_ns=0");
    Conn hid(sock("SIM0001", ".hid"));
    int polls = 0;
    ASSERT_TRUE(hidExchange(hid, hex("B0 61 00 00 30"), &polls));
    ASSERT_EQ(polls, 1);
    Conn cd(sock("SIM0001", ".cdrom"));
    ASSERT_TRUE(scsiExchange(cd, hex("B0 93 00 00 08")));
    ASSERT_TRUE(scsiExchange(cd, hex("B0 93 00 00 08")));
    // A request that reaches no command counts as a request only.
    ASSERT_TRUE(cd.call(scsiRequest(hex("12 00 00 00 24 00"), 2, 36)));
    s = sim.control("SIM0001", "stats reset");
    EXPECT_EQ(statField(s, "commands"), 3u) << s;
    EXPECT_EQ(statField(s, "requests"), 2u + 4u + 1u) << s;
    EXPECT_GT(statField(s, "busy_ns"), 0u) << s;
    EXPECT_EQ(sim.control("SIM0001", "stats"), "ok commands=0 requests=0 busy_ns=0");
    // Each token counts its own.
    EXPECT_EQ(sim.control("SIM0002", "stats"), "ok commands=0 requests=0 busy_ns=0");
}

// "timing" splits the token's time: saving the state (or checking that it
// could be saved) and the cryptographic commands.
TEST_F(ServerTest, TimingSplitsCryptoAndPersistence) {
    EXPECT_EQ(sim.control("SIM0001", "timing"), "ok crypto_ns=0 persist_ns=0");
    EXPECT_EQ(sim.control("SIM0001", "timing now"), "err timing [reset]");
    Conn hid(sock("SIM0001", ".hid"));
    ASSERT_EQ(hexText(*hidExchange(hid, hex("B0 E0 08 00 01 00"))), "90 00");  // saved
    std::string s = sim.control("SIM0001", "timing");
    EXPECT_EQ(statField(s, "crypto_ns"), 0u) << s;
    EXPECT_GT(statField(s, "persist_ns"), 0u) << s;
    // An SM4 set-up of the token cipher.
    ASSERT_EQ(hexText(*hidExchange(
                  hid, hex("B0 9B 00 01 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"))),
              "90 00");
    s = sim.control("SIM0001", "timing reset");
    EXPECT_GT(statField(s, "crypto_ns"), 0u) << s;
    EXPECT_EQ(sim.control("SIM0001", "timing"), "ok crypto_ns=0 persist_ns=0");
}

}  // namespace

namespace {

// The PIN retry counter against a real image, served in-process from a folder
// of its own: a failed try is on disk before its answer, a right PIN with a
// full counter leaves the image as it is, a right PIN after a failed one puts
// the restored counter on disk; once the image cannot be written, a wrong and
// a right PIN both answer 65 81.
TEST(ServerImage, PinRetryCounterOnDisk) {
    kv_test::TempFolder dir("kvpin");
    const std::string root = dir.path();
    const std::string images = root + "/images", image = images + "/PINT01.img";
    ASSERT_EQ(os::makeFolder(images), "");
    const Bytes transportKey = hex("00112233445566778899AABBCCDDEEFF");
    const Bytes pin = hex("39 30 37 31 34 32"), wrong = hex("31 31 31");
    {
        TokenState s;
        s.serial = "PINT01";
        s.interfaces = kIfHid;
        s.mfPresent = true;
        SymKey k;
        k.id = 3;
        k.header = {0, 0, 0, 0, 3, 0xFF, 0};
        k.value.assign(transportKey.begin(), transportKey.end());
        s.keys[3] = k;
        PinObject p;
        p.id = 1;
        p.attributes = {0, 0xFF, 1, 0, 2, 6, 1};
        p.value.assign(pin.begin(), pin.end());
        s.pins[1] = p;
        ASSERT_EQ(saveImage(image, s), "");
    }
    ServeOptions opt;
    opt.dir = root + "/tokens";
    auto server = std::make_unique<Server>(opt);
    ASSERT_EQ(server->addImage(image), "");
    std::thread serving([&] { server->run(); });

    Conn hid(opt.dir + "/PINT01.hid");
    auto exchange = [&](const Bytes& apdu) { return hexText(*hidExchange(hid, apdu)); };
    Bytes ch = *hidExchange(hid, hex("B0 84 00 00 08"));
    ASSERT_EQ(exchange(cat(hex("B0 82 00 03 08"),
                           ede2(transportKey, Bytes(ch.begin(), ch.begin() + 8), true))),
              "90 00");
    Bytes k = *hidExchange(hid, hex("B0 91 00 00 10"));
    ASSERT_EQ(k.size(), 18u);
    const Bytes key = ede2(transportKey, Bytes(k.begin(), k.begin() + 16), false);

    auto inode = [&] {
        struct stat st {};
        return ::stat(image.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    auto triesOnDisk = [&] {
        TokenState s;
        return loadImage(image, s).empty() ? int(s.pins.at(1).triesLeft) : -1;
    };
    const struct {
        const Bytes* pin;
        const char* answer;
        bool written;
        int triesOnDisk;
    } rows[] = {
        {&pin, "90 00", false, 6}, {&wrong, "63 C5", true, 5}, {&wrong, "63 C4", true, 4},
        {&pin, "90 00", true, 6},  {&pin, "90 00", false, 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(hexText(*r.pin));
        const ino_t before = inode();
        ASSERT_NE(before, ino_t(0));
        EXPECT_EQ(exchange(secureCommand(key, "B4 20 00 01", *r.pin)), r.answer);
        EXPECT_EQ(inode() != before, r.written);
        EXPECT_EQ(triesOnDisk(), r.triesOnDisk);
    }

    // The image's folder is gone: nothing could be recorded, so no PIN is
    // answered, and the counter stays.
    std::filesystem::remove_all(images);
    EXPECT_EQ(exchange(secureCommand(key, "B4 20 00 01", wrong)), "65 81");
    EXPECT_EQ(exchange(secureCommand(key, "B4 20 00 01", pin)), "65 81");
    EXPECT_EQ(exchange(hex("B0 25 00 01 01")), "06 90 00");
    ASSERT_EQ(os::makeFolder(images), "");
    EXPECT_EQ(exchange(secureCommand(key, "B4 20 00 01", pin)), "90 00");

    server->stop();
    serving.join();
    server.reset();
}

}  // namespace
