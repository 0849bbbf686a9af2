// The simulated token's command handler behind its HID and SCSI framing: a
// sequence of commands against a personalised token. Each step is
//   [flags][n][n bytes]
// flags bit 0: saving the new state fails (the command must be undone);
// bits 1..2: 0 the bytes are one APDU given to the chip, 1 the APDU wrapped
// in a HID feature report, 2 the APDU over SCSI (data-out, then data-in),
// 3 the bytes are a raw request packet of the HID (bit 3 clear) or SCSI
// socket.
// Invariants: a failed save leaves the state as it was and answers 65 81;
// every answer carries a status word; every state the token saves (each
// command that changes it) survives an image round trip, as does the state
// the input ends with (checked where it changed, see ImageCheck); framed
// answers stay inside their report or transfer.
#include <cstring>
#include <iterator>
#include <map>

#include "fuzz_support.h"
#include "token_sim/cos.h"
#include "token_sim/server.h"
#include "token_sim/state.h"

using namespace kv::sim;

namespace {

TokenFile File(uint8_t type, uint8_t index, std::array<uint8_t, 4> access) {
    TokenFile f;
    f.type = type;
    f.index = index;
    f.access = access;
    f.data.assign(fileSizeFor(type, index), 0);
    return f;
}

// A token as personalisation leaves it: PINs, keys, the index file, a
// certificate file and one key pair of each kind. The 64 KiB data-object
// file is left to the inputs to create (B0 E0 07 00): copying it at every
// step would slow every input down.
TokenState Personalised() {
    TokenState s;
    s.serial = "FUZZ0001";
    s.deviceId = {1, 2, 3, 4, 5, 6, 7, 8};
    s.version = {0x03, 0x01, 0x80, 0x00};
    s.mfPresent = true;
    s.mfInfo = {0x01, 0x02};
    const std::array<uint8_t, 4> free{0, 0, 0, 0}, key{0, 0xFF, 1, 1}, data{0, 0, 1, 0};
    for (TokenFile f : {File(0x05, 0x09, data), File(0x05, 0x00, free), File(0x02, 0x01, free),
                        File(0x03, 0x01, key), File(0x11, 0x01, free), File(0x12, 0x01, key)})
        s.files[TokenState::fid(f.type, f.index)] = f;
    s.file(0x05, 0x09)->data[0] = 8;
    PinObject user;
    user.id = 1;
    user.attributes = {0x00, 0xFF, 0x01, 0x00, 0x02, 0x06, 0x01};
    user.value = {'1', '2', '3', '4', '5', '6'};
    PinObject so = user;
    so.id = 2;
    so.attributes = {0x00, 0xFF, 0x02, 0x00, 0x03, 0x06, 0x02};
    so.value = {'8', '8', '8', '8', '8', '8', '8', '8'};
    s.pins[1] = user;
    s.pins[2] = so;
    for (uint8_t id : {1, 3}) {
        SymKey k;
        k.id = id;
        k.value.assign(16, static_cast<uint8_t>(0x10 * id));
        s.keys[id] = k;
    }
    return s;
}

void CheckRoundTrip(const TokenState& s) {
    Bytes image = encodeImage(s);
    TokenState back;
    FUZZ_CHECK(decodeImage(image, back).empty());
    FUZZ_CHECK(back == s);
}

// The image of a state is checked where it changed: an image of the state's
// fields, PINs and keys and of the files that differ from those of the state
// checked last (each file is a record of its own), encoded and decoded
// again. The state's own files are set aside meanwhile (not copied), and the
// files checked are kept for the next comparison.
class ImageCheck {
public:
    explicit ImageCheck(const TokenState& start) : checked_(start.files) { CheckRoundTrip(start); }
    void Check(TokenState& s) {
        std::map<uint16_t, TokenFile> all;
        all.swap(s.files);
        for (const auto& [id, f] : all) {
            auto it = checked_.find(id);
            if (it == checked_.end() || !(it->second == f)) s.files.emplace(id, f);
        }
        CheckRoundTrip(s);
        for (auto& [id, f] : s.files) checked_[id] = std::move(f);
        for (auto it = checked_.begin(); it != checked_.end();)
            it = all.count(it->first) != 0 ? std::next(it) : checked_.erase(it);
        s.files.swap(all);
    }

private:
    std::map<uint16_t, TokenFile> checked_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TokenState kStart = Personalised();
    static ImageCheck image(kStart);  // the files of the image checked last
    TokenState state = kStart;
    bool failSave = false;
    ChipOs cos(state, [&failSave, &state](const TokenState& saved) {
        if (failSave) return std::string("disk full");
        FUZZ_CHECK(&saved == &state);  // the token keeps this input's state
        image.Check(state);            // each state the token saves
        return std::string();
    });
    uint32_t counter = 0;
    cos.setRandomSourceForTest([&counter](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(counter++ * 37 + 11);
    });
    InterfaceState io;
    fuzz::Input in(data, size);
    for (int step = 0; step < 32 && !in.empty(); ++step) {
        const uint8_t flags = in.u8();
        Bytes cmd = in.sized();
        cmd.reserve(1);  // never a null buffer, as on the sockets
        // RSA key generation takes far longer than everything else together;
        // the fuzzer would spend its time there.
        if (cmd.size() >= 2 && cmd[1] == 0x34) continue;
        failSave = flags & 1;
        // Only a failing save needs the state to compare with.
        const TokenState before = failSave ? state : TokenState();
        const int route = (flags >> 1) & 3;
        if (route == 0) {
            Bytes ans = cos.process(cmd.data(), cmd.size());
            FUZZ_CHECK(ans.size() >= 2);
            const uint16_t sw = static_cast<uint16_t>(ans[ans.size() - 2] << 8 | ans.back());
            if (failSave && !(state == before))
                FUZZ_CHECK(!"a command whose save failed changed the state");
            if (sw == 0x6581) FUZZ_CHECK(ans.size() == 2);
        } else if (route == 1) {
            Bytes report(1 + 512, 0);
            report[0] = 'S';
            report[2] = 'K';
            report[3] = 'V';
            report[4] = 'S';
            const size_t n = cmd.size() < 506 ? cmd.size() : 506;
            report[5] = static_cast<uint8_t>(n >> 8);
            report[6] = static_cast<uint8_t>(n);
            if (n != 0) std::memcpy(report.data() + 7, cmd.data(), n);
            Bytes r = hidRequest(cos, io, report);
            FUZZ_CHECK(r.size() == 1);
            Bytes get = hidRequest(cos, io, Bytes{'G', 0x00, 0x02});
            FUZZ_CHECK(get.size() == 513);
            if (get[0] == 0 && get[2] == 'K' && get[3] == 'V' && get[4] == 'R') {
                const size_t len = size_t(get[5]) << 8 | get[6];
                FUZZ_CHECK(len >= 2 && len + 6 <= 512);
            }
            if (failSave) FUZZ_CHECK(state == before);
        } else if (route == 2) {
            Bytes x{'X', 10, 0xFF, 0x4B, 0x56, 0x54, 0x4B, 0x02, 0, 0, 0, 0, 1};
            const uint32_t n = static_cast<uint32_t>(cmd.size());
            for (int i = 0; i < 4; ++i) x.push_back(static_cast<uint8_t>(n >> (8 * i)));
            x.insert(x.end(), cmd.begin(), cmd.end());
            Bytes r = scsiRequest(cos, io, x);
            FUZZ_CHECK(r.size() == 5);
            Bytes in2{'X', 10, 0xFF, 0x4B, 0x56, 0x54, 0x4B, 0x02, 0, 0, 0, 0, 2, 0, 1, 0, 0};
            Bytes d = scsiRequest(cos, io, in2);
            FUZZ_CHECK(d.size() >= 5);
            const uint32_t got =
                uint32_t(d[1]) | uint32_t(d[2]) << 8 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 24;
            FUZZ_CHECK(got <= 256 && d.size() == 5 + got);
            if (got > 0) FUZZ_CHECK(d[5] + 1u == got);  // [n][n bytes], no fault set here
            if (failSave) FUZZ_CHECK(state == before);
        } else {
            Bytes r = (flags & 8) ? scsiRequest(cos, io, cmd) : hidRequest(cos, io, cmd);
            FUZZ_CHECK(!r.empty());
            if (failSave) FUZZ_CHECK(state == before);
        }
        if (flags & 0x80) cos.powerCycle();
    }
    image.Check(state);
    return 0;
}
