// kvtoken-sim's command line: whoever starts the simulator chooses the
// words. The input is split at NUL bytes into words; the first picks create,
// serve or ctl (by its lowest bits when it is none of them) and the rest are
// that command's words. Invariants: an accepted command line reads back
// consistent (a create has an image and a valid serial number, a serve has
// images and a socket mode of at most 0777, a ctl a valid serial number),
// and written out again from what was read it reads to the same values; the
// number readers take only what reads back as itself and leave their output
// alone on a refusal.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/text.h"
#include "token_sim/command_line.h"

using namespace kv::sim;

namespace {

void checkCreate(const std::vector<std::string>& args) {
    CreateOptions opt;
    opt.state.serial = "KVSIM00000000";
    opt.state.version = {0x03, 0x01, 0x80, 0x00};
    if (!parseCreate(args, &opt).empty()) return;
    const TokenState& s = opt.state;
    FUZZ_CHECK(!opt.image.empty() && opt.image[0] != '-');
    FUZZ_CHECK(validSerial(s.serial));
    FUZZ_CHECK(s.mode == AppMode::One || s.mode == AppMode::Multi);
    FUZZ_CHECK(s.interfaces != 0 && (s.interfaces & ~(kIfCdrom | kIfHid | kIfDisk)) == 0);
    // Everything written out: read into other defaults, the same options.
    std::vector<std::string> again = {opt.image,
                                      "--serial",
                                      s.serial,
                                      "--mode",
                                      s.mode == AppMode::Multi ? "multi" : "one",
                                      "--interfaces",
                                      interfacesText(s.interfaces),
                                      "--version",
                                      kv::plat::HexEncode(s.version.data(), s.version.size()),
                                      "--device-id",
                                      kv::plat::HexEncode(s.deviceId.data(), s.deviceId.size())};
    if (opt.force) again.push_back("--force");
    if (opt.personalised) again.push_back("--personalised");
    CreateOptions back;
    back.state.serial = "other";
    back.state.mode = s.mode == AppMode::Multi ? AppMode::One : AppMode::Multi;
    const uint8_t others = uint8_t(~s.interfaces & 7);
    back.state.interfaces = others != 0 ? others : uint8_t(kIfHid);
    FUZZ_CHECK(parseCreate(again, &back).empty());
    FUZZ_CHECK(back.image == opt.image && back.state == s);
    FUZZ_CHECK(back.force == opt.force && back.personalised == opt.personalised);
}

void checkServe(const std::vector<std::string>& args) {
    ServeArgs parsed;
    if (!parseServe(args, &parsed).empty()) return;
    const ServeOptions& o = parsed.options;
    FUZZ_CHECK(!parsed.images.empty());
    for (const std::string& img : parsed.images) FUZZ_CHECK(!img.empty() && img[0] != '-');
    FUZZ_CHECK(o.socketMode <= 0777);
    FUZZ_CHECK(parsed.dirGiven || o.dir.empty());
    std::vector<std::string> again = parsed.images;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", o.socketMode);
    again.insert(again.end(), {"--socket-mode", mode});
    if (!o.insert) again.push_back("--removed");
    if (parsed.dirGiven) again.insert(again.end(), {"--dir", o.dir});
    ServeArgs back;
    FUZZ_CHECK(parseServe(again, &back).empty());
    FUZZ_CHECK(back.images == parsed.images && back.dirGiven == parsed.dirGiven);
    FUZZ_CHECK(back.options.dir == o.dir && back.options.insert == o.insert &&
               back.options.socketMode == o.socketMode);
}

void checkCtl(const std::vector<std::string>& args) {
    CtlArgs parsed;
    if (!parseCtl(args, &parsed).empty()) return;
    FUZZ_CHECK(validSerial(parsed.serial));
    std::vector<std::string> again = {parsed.serial, parsed.command};
    if (!parsed.dir.empty()) again.insert(again.end(), {"--dir", parsed.dir});
    CtlArgs back;
    FUZZ_CHECK(parseCtl(again, &back).empty());
    FUZZ_CHECK(back.serial == parsed.serial && back.command == parsed.command &&
               back.dir == parsed.dir);
}

void checkNumbers(const std::string& word) {
    unsigned mode = 01000;
    if (parseMode(word, &mode)) {
        FUZZ_CHECK(mode <= 0777);
        char text[8];
        std::snprintf(text, sizeof text, "%o", mode);
        unsigned again = 01000;
        FUZZ_CHECK(parseMode(text, &again) && again == mode);
    } else {
        FUZZ_CHECK(mode == 01000);
    }
    for (size_t n : {size_t(4), size_t(8)}) {
        uint8_t bytes[8];
        std::fill(bytes, bytes + 8, uint8_t(0x5A));
        if (parseHex(word, bytes, n)) {
            std::string lower = word;
            for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            FUZZ_CHECK(kv::plat::HexEncode(bytes, n) == lower);
        } else {
            for (uint8_t b : bytes) FUZZ_CHECK(b == 0x5A);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size && words.size() < 32; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    const std::string& verb = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());
    const unsigned pick = verb == "create"  ? 0
                          : verb == "serve" ? 1
                          : verb == "ctl"   ? 2
                          : verb.empty()    ? 0
                                            : static_cast<unsigned char>(verb[0]) % 3;
    if (pick == 0)
        checkCreate(args);
    else if (pick == 1)
        checkServe(args);
    else
        checkCtl(args);
    for (const std::string& word : words) checkNumbers(word);
    return 0;
}
