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

constexpr char kUsage[] =
    "usage:\n"
    "  kvtoken-sim create IMAGE [--serial S] [--mode one|multi] [--interfaces cdrom,hid,disk]\n"
    "                     [--version HEX8] [--device-id HEX16] [--personalised] [--force]\n"
    "  kvtoken-sim serve IMAGE... [--dir TOKENDIR] [--removed] [--socket-mode OCTAL]\n"
    "  kvtoken-sim ctl SERIAL insert|remove|power-cycle|delay K|fault none|short|overlong|\n"
    "                  press|refuse|restart [1|2|3]|button manual|auto-press|auto-refuse|\n"
    "                  display|save|info|stats [reset]|timing [reset]|chmod IFACE MODE|quit\n"
    "                  [--dir TOKENDIR]\n"
    "  kvtoken-sim --help\n";

// A usage error: what is wrong, by name, then the usage; status 2, nothing done.
int usage(const std::string& problem = {}) {
    if (!problem.empty()) std::fprintf(stderr, "kvtoken-sim: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// Takes the value of option args[i] (moving i past it); null when there is none.
const std::string* optionValue(const std::vector<std::string>& args, size_t& i) {
    return i + 1 < args.size() ? &args[++i] : nullptr;
}

std::string missing(const std::string& option) { return option + " needs a value"; }

std::string bad(const std::string& option, const std::string& value, const char* wanted) {
    return option + " takes " + wanted + ", not \"" + value + "\"";
}

// An octal file mode of one to four digits, at most 0777.
bool parseMode(const std::string& text, unsigned* mode) {
    if (text.empty() || text.size() > 4) return false;
    unsigned m = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        m = m * 8 + unsigned(c - '0');
    }
    if (m > 0777) return false;
    *mode = m;
    return true;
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
        const std::string* v = nullptr;
        if (a == "--serial") {
            if (!(v = optionValue(args, i))) return usage(missing(a));
            if (!validSerial(*v)) return usage(bad(a, *v, "1 to 32 of A-Z a-z 0-9 _ -"));
            s.serial = *v;
        } else if (a == "--mode") {
            if (!(v = optionValue(args, i))) return usage(missing(a));
            if (*v != "one" && *v != "multi") return usage(bad(a, *v, "one or multi"));
            s.mode = *v == "multi" ? AppMode::Multi : AppMode::One;
        } else if (a == "--interfaces") {
            std::optional<uint8_t> m;
            if (!(v = optionValue(args, i))) return usage(missing(a));
            if (!(m = parseInterfaces(*v)))
                return usage(bad(a, *v, "a list of cdrom, hid, disk (in this order)"));
            s.interfaces = *m;
        } else if (a == "--version") {
            if (!(v = optionValue(args, i))) return usage(missing(a));
            if (!parseHex(*v, s.version.data(), 4)) return usage(bad(a, *v, "8 hex digits"));
        } else if (a == "--device-id") {
            if (!(v = optionValue(args, i))) return usage(missing(a));
            if (!parseHex(*v, s.deviceId.data(), 8)) return usage(bad(a, *v, "16 hex digits"));
        } else if (a == "--force") {
            force = true;
        } else if (a == "--personalised") {
            personalised = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage("create has no option " + a);
        } else if (image.empty() && !a.empty()) {
            image = a;
        } else {
            return usage(a.empty() ? "an empty IMAGE" : "create takes one IMAGE, not also " + a);
        }
    }
    if (image.empty()) return usage("create needs an IMAGE");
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
        const std::string& a = args[i];
        const std::string* v = nullptr;
        if (a == "--dir") {
            if (!(v = optionValue(args, i))) return usage(missing(a));
            opt.dir = *v;
            dirGiven = true;
        } else if (a == "--removed") {
            opt.insert = false;
        } else if (a == "--socket-mode") {
            if (!(v = optionValue(args, i))) return usage(missing(a));
            if (!parseMode(*v, &opt.socketMode))
                return usage(bad(a, *v, "an octal mode of 1 to 4 digits up to 0777"));
        } else if (!a.empty() && a[0] == '-') {
            return usage("serve has no option " + a);
        } else if (a.empty()) {
            return usage("an empty IMAGE");
        } else {
            images.push_back(a);
        }
    }
    if (images.empty()) return usage("serve needs an IMAGE");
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
        if (args[i] == "--dir") {
            const std::string* v = optionValue(args, i);
            if (!v) return usage(missing(args[i]));
            if (v->empty()) return usage("--dir needs a folder, not an empty name");
            dir = *v;
        } else {
            words.push_back(args[i]);
        }
    }
    if (words.empty()) return usage("ctl needs a SERIAL and a COMMAND");
    if (!validSerial(words[0])) return usage("not a serial number: \"" + words[0] + "\"");
    if (words.size() < 2) return usage("ctl needs a COMMAND after the serial number");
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
