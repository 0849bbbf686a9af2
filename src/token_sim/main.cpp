// kvtoken-sim: create, serve and control simulated tokens.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "token_sim/command_line.h"
#include "token_sim/personalise.h"
#include "token_sim/server.h"
#include "token_sim/sim_os.h"
#include "token_sim/state.h"

using namespace kv::sim;

namespace {

// The help text, printed on standard output for --help or -h and on standard error after every
// usage error.
constexpr char kUsage[] =
    "usage:\n"
    "  kvtoken-sim create IMAGE [--serial S] [--mode one|multi] [--interfaces cdrom,hid,disk]\n"
    "                     [--version HEX8] [--device-id HEX16] [--personalised] [--force]\n"
    "  kvtoken-sim serve IMAGE... [--dir TOKENDIR] [--removed] [--socket-mode OCTAL]\n"
    "  kvtoken-sim ctl SERIAL insert|remove|power-cycle|delay K|fault none|short|overlong|\n"
    "                  press|refuse|restart [1|2|3]|button manual|auto-press|auto-refuse|\n"
    "                  clear drop-work|keep-work|\n"
    "                  display|save|info|stats [reset]|timing [reset]|chmod IFACE MODE|quit\n"
    "                  [--dir TOKENDIR]\n"
    "  kvtoken-sim --help\n";

// A usage error: what is wrong, by name, then the usage; status 2, nothing done.
int usage(const std::string& problem = {}) {
    if (!problem.empty()) std::fprintf(stderr, "kvtoken-sim: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// Fills the defaults first and parses the arguments afterwards, so --serial, --version and
// --device-id override them. The defaults are version 03 01 80 00, a device ID of random bytes,
// and a serial of "KVSIM" plus eight upper-case hex digits from one random draw, e.g.
// KVSIM1A2B3C4D. On success only the serial is printed, so a script can hand it to ctl.
int cmdCreate(const std::vector<std::string>& args) {
    CreateOptions opt;
    TokenState& s = opt.state;
    std::random_device rd;
    s.version = {0x03, 0x01, 0x80, 0x00};
    for (auto& b : s.deviceId) b = uint8_t(rd());
    char serial[16];
    std::snprintf(serial, sizeof serial, "KVSIM%08X", unsigned(rd()));
    s.serial = serial;
    if (std::string problem = parseCreate(args, &opt); !problem.empty()) return usage(problem);
    const std::string& image = opt.image;
    // An existing image is kept unless --force is given. This gives status 1 rather than 2, since
    // the arguments themselves were valid.
    if (!opt.force && os::fileExists(image)) {
        std::fprintf(stderr, "kvtoken-sim: %s exists (use --force to replace it)\n", image.c_str());
        return 1;
    }
    // A personalised token is first shaped by the device library; otherwise the state is written
    // as parsed.
    if (std::string e = opt.personalised ? createPersonalised(image, s) : saveImage(image, s);
        !e.empty()) {
        std::fprintf(stderr, "kvtoken-sim: %s\n", e.c_str());
        return 1;
    }
    std::printf("%s\n", s.serial.c_str());
    return 0;
}

int cmdServe(const std::vector<std::string>& args) {
    ServeArgs parsed;
    if (std::string problem = parseServe(args, &parsed); !problem.empty()) return usage(problem);
    ServeOptions& opt = parsed.options;
    // A folder given on the command line is used as given (an empty one is
    // refused when it is made); only a missing --dir looks for the default.
    if (!parsed.dirGiven) {
        std::string problem;
        opt.dir = os::tokenFolder(true, &problem);
        if (opt.dir.empty()) {
            std::fprintf(stderr, "kvtoken-sim: %s\n", problem.c_str());
            return 1;
        }
    }
    // Signals are routed to this server before any image is added. If an image fails, the function
    // returns 1 and the Server destructor quits the tokens already added, removing their sockets
    // and descriptor files.
    Server server(opt);
    server.handleSignals();
    for (const auto& img : parsed.images) {
        if (std::string e = server.addImage(img); !e.empty()) {
            std::fprintf(stderr, "kvtoken-sim: %s\n", e.c_str());
            return 1;
        }
    }
    // run returns 0 once every token has quit, whether by a ctl quit or by a signal.
    return server.run();
}

int cmdCtl(const std::vector<std::string>& args) {
    CtlArgs parsed;
    if (std::string problem = parseCtl(args, &parsed); !problem.empty()) return usage(problem);
    std::string& dir = parsed.dir;
    // Without --dir the default token folder is looked up; when none is found, problem carries the
    // reason.
    if (dir.empty()) {
        std::string problem;
        dir = os::tokenFolder(false, &problem);
        if (dir.empty()) {
            std::fprintf(stderr, "kvtoken-sim: %s\n", problem.c_str());
            return 1;
        }
    }
    const std::string& cmd = parsed.command;
    // Every served token listens for control commands at SERIAL.ctl in the token folder, e.g.
    // DIR/KVSIM1A2B3C4D.ctl.
    std::string sock = dir + "/" + parsed.serial + ".ctl";
    int fd = os::connectSeqpacket(sock);
    if (fd < 0) {
        std::fprintf(stderr, "kvtoken-sim: cannot reach %s: %s\n", sock.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::vector<uint8_t> reply;
    // One command packet goes out and one reply packet comes back. recvPacket must return more
    // than zero, so an empty reply counts as no answer.
    bool ok = os::sendPacket(fd, cmd.data(), cmd.size()) && os::recvPacket(fd, reply) > 0;
    os::closeFd(fd);
    if (!ok) {
        std::fprintf(stderr, "kvtoken-sim: no answer from %s\n", sock.c_str());
        return 1;
    }
    std::string text(reply.begin(), reply.end());
    std::printf("%s\n", text.c_str());
    // The exit status follows the reply text: a reply starting "ok" gives 0, anything else, such
    // as "err ...", gives 1.
    return text.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Help asked for anywhere: the usage on standard output, nothing done.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (argc < 2) return usage();
    std::string verb = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "create") return cmdCreate(args);
    if (verb == "serve") return cmdServe(args);
    if (verb == "ctl") return cmdCtl(args);
    return usage("unknown command \"" + verb + "\"");
}
