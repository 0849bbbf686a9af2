// kvtoken-sim: create, serve and control simulated tokens.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "token_sim/personalise.h"
#include "token_sim/server.h"
#include "token_sim/sim_os.h"
#include "token_sim/state.h"

using namespace kv::sim;

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage:\n"
        "  kvtoken-sim create IMAGE [--serial S] [--mode one|multi] [--interfaces cdrom,hid,disk]\n"
        "                     [--version HEX8] [--device-id HEX16] [--personalised] [--force]\n"
        "  kvtoken-sim serve IMAGE... [--dir TOKENDIR] [--removed] [--socket-mode OCTAL]\n"
        "  kvtoken-sim ctl SERIAL insert|remove|power-cycle|delay K|fault none|short|overlong|\n"
        "                  press|refuse|restart [1|2|3]|button manual|auto-press|auto-refuse|\n"
        "                  display|save|info|chmod IFACE MODE|quit [--dir TOKENDIR]\n");
    return 2;
}

bool parseHex(const std::string& text, uint8_t* out, size_t n) {
    if (text.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[2 * i + size_t(k)];
            unsigned d = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                         : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                         : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                                  : 16u;
            if (d > 15) return false;
            v = v << 4 | d;
        }
        out[i] = uint8_t(v);
    }
    return true;
}

int cmdCreate(const std::vector<std::string>& args) {
    std::string image;
    TokenState s;
    std::random_device rd;
    bool force = false;
    bool personalised = false;
    s.version = {0x03, 0x01, 0x80, 0x00};
    for (auto& b : s.deviceId) b = uint8_t(rd());
    char serial[16];
    std::snprintf(serial, sizeof serial, "KVSIM%08X", unsigned(rd()));
    s.serial = serial;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string* {
            return i + 1 < args.size() ? &args[++i] : nullptr;
        };
        const std::string* v = nullptr;
        if (a == "--serial") {
            if (!(v = value()) || !validSerial(*v)) {
                std::fprintf(stderr, "kvtoken-sim: a serial number is 1..32 of [A-Za-z0-9_-]\n");
                return 2;
            }
            s.serial = *v;
        } else if (a == "--mode") {
            if (!(v = value()) || (*v != "one" && *v != "multi")) return usage();
            s.mode = *v == "multi" ? AppMode::Multi : AppMode::One;
        } else if (a == "--interfaces") {
            std::optional<uint8_t> m;
            if (!(v = value()) || !(m = parseInterfaces(*v))) return usage();
            s.interfaces = *m;
        } else if (a == "--version") {
            if (!(v = value()) || !parseHex(*v, s.version.data(), 4)) return usage();
        } else if (a == "--device-id") {
            if (!(v = value()) || !parseHex(*v, s.deviceId.data(), 8)) return usage();
        } else if (a == "--force") {
            force = true;
        } else if (a == "--personalised") {
            personalised = true;
        } else if (image.empty() && !a.empty() && a[0] != '-') {
            image = a;
        } else {
            return usage();
        }
    }
    if (image.empty()) return usage();
    if (!force && os::fileExists(image)) {
        std::fprintf(stderr, "kvtoken-sim: %s exists (use --force to replace it)\n", image.c_str());
        return 1;
    }
    if (std::string e = personalised ? createPersonalised(image, s) : saveImage(image, s);
        !e.empty()) {
        std::fprintf(stderr, "kvtoken-sim: %s\n", e.c_str());
        return 1;
    }
    std::printf("%s\n", s.serial.c_str());
    return 0;
}

int cmdServe(const std::vector<std::string>& args) {
    ServeOptions opt;
    std::vector<std::string> images;
    bool dirGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dir" && i + 1 < args.size()) {
            opt.dir = args[++i];
            dirGiven = true;
        } else if (args[i] == "--removed") {
            opt.insert = false;
        } else if (args[i] == "--socket-mode" && i + 1 < args.size()) {
            char* end = nullptr;
            unsigned long m = std::strtoul(args[++i].c_str(), &end, 8);
            if (*end || m > 0777) return usage();
            opt.socketMode = unsigned(m);
        } else if (!args[i].empty() && args[i][0] != '-') {
            images.push_back(args[i]);
        } else {
            return usage();
        }
    }
    if (images.empty()) return usage();
    // A folder given on the command line is used as given (an empty one is
    // refused when it is made); only a missing --dir looks for the default.
    if (!dirGiven) {
        std::string problem;
        opt.dir = os::tokenFolder(true, &problem);
        if (opt.dir.empty()) {
            std::fprintf(stderr, "kvtoken-sim: %s\n", problem.c_str());
            return 1;
        }
    }
    Server server(opt);
    server.handleSignals();
    for (const auto& img : images) {
        if (std::string e = server.addImage(img); !e.empty()) {
            std::fprintf(stderr, "kvtoken-sim: %s\n", e.c_str());
            return 1;
        }
    }
    return server.run();
}

int cmdCtl(const std::vector<std::string>& args) {
    std::string dir;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dir" && i + 1 < args.size())
            dir = args[++i];
        else
            words.push_back(args[i]);
    }
    if (words.size() < 2 || !validSerial(words[0])) return usage();
    if (dir.empty()) {
        std::string problem;
        dir = os::tokenFolder(false, &problem);
        if (dir.empty()) {
            std::fprintf(stderr, "kvtoken-sim: %s\n", problem.c_str());
            return 1;
        }
    }
    std::string cmd;
    for (size_t i = 1; i < words.size(); ++i) cmd += (i > 1 ? " " : "") + words[i];
    std::string sock = dir + "/" + words[0] + ".ctl";
    int fd = os::connectSeqpacket(sock);
    if (fd < 0) {
        std::fprintf(stderr, "kvtoken-sim: cannot reach %s: %s\n", sock.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::vector<uint8_t> reply;
    bool ok = os::sendPacket(fd, cmd.data(), cmd.size()) && os::recvPacket(fd, reply) > 0;
    os::closeFd(fd);
    if (!ok) {
        std::fprintf(stderr, "kvtoken-sim: no answer from %s\n", sock.c_str());
        return 1;
    }
    std::string text(reply.begin(), reply.end());
    std::printf("%s\n", text.c_str());
    return text.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string verb = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "create") return cmdCreate(args);
    if (verb == "serve") return cmdServe(args);
    if (verb == "ctl") return cmdCtl(args);
    return usage();
}
