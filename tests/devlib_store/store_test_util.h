// Descriptors and calls shared by the object-store tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KV_HD_Ulvar7/face/api.h"
#include "image_builder.h"
#include "store_harness.h"

namespace storetest {

constexpr uint32_t kOk = 0;
constexpr uint32_t kParam = 0x10000001;
constexpr uint32_t kHostMemory = 0x10000002;
constexpr uint32_t kTooSmall = 0x10000003;
constexpr uint32_t kDataLength = 0x10000004;
constexpr uint32_t kExists = 0x20D;
constexpr uint32_t kFull = 0x20E;
constexpr uint32_t kDataField = 0x80006A80;
constexpr uint32_t kNotFound = 0x80006A82;
constexpr uint32_t kNoRecord = 0x80006A83;
constexpr uint32_t kNoRoom = 0x80006A84;
constexpr uint32_t kFileExists = 0x80006A89;
// The library's -1 as seen in a uint32_t result.
constexpr uint32_t kMinusOne = 0xFFFFFFFF;
// The mask that every value read and write in these helpers passes; Fill passes the library's
// kUkMaskValue instead.
constexpr DWORD kValue = 0x100000;

// "o1", "o2", ...: built by appending, which GCC 12 at -O3 does not
// mistake for an overlapping copy as it does "o" + std::to_string(i).
inline std::string NumberedName(const char* prefix, int i) {
    std::string name = prefix;
    name += std::to_string(i);
    return name;
}

// Builds a creation descriptor. The label is cut to the field's width, objId is a length byte
// followed by the identifier's bytes, and location holds the low 16 bits of start, big-endian.
inline UkDataObjDescriptor CreateForm(const std::string& label, uint32_t size, uint32_t start = 0,
                                      const std::string& id = "", uint8_t priv = 0,
                                      uint8_t mod = 1) {
    UkDataObjDescriptor d{};
    d.isPrivate = priv;
    d.isModifyable = mod;
    d.location[0] = static_cast<BYTE>(start >> 8);
    d.location[1] = static_cast<BYTE>(start);
    Bytes s = Be32(size);
    std::memcpy(d.size, s.data(), 4);
    std::memcpy(d.label, label.data(), std::min<size_t>(label.size(), sizeof d.label));
    d.objId[0] = static_cast<BYTE>(id.size());
    std::memcpy(d.objId + 1, id.data(), id.size());
    return d;
}

// Names the object only. Unlike CreateForm, the identifier goes into objId with no length byte in
// front of it.
inline UkDataObjDescriptor LookupForm(const std::string& label, const std::string& id = "") {
    UkDataObjDescriptor d{};
    std::memcpy(d.label, label.data(), label.size());
    std::memcpy(d.objId, id.data(), id.size());
    return d;
}

// Decodes the four big-endian size bytes, so {0, 0, 1, 0x2C} gives 300.
inline uint32_t SizeOf(const UkDataObjDescriptor& d) {
    return (uint32_t{d.size[0]} << 24) | (uint32_t{d.size[1]} << 16) | (uint32_t{d.size[2]} << 8) |
           d.size[3];
}

class StoreTest : public ::testing::Test {
protected:
    // Replaces the token and the handle together, because h_ points into tok_. Clearing the trace
    // lines here means TraceHas sees only what this token's calls wrote.
    void Open(const ImageBuilder& b) {
        tok_ = std::make_unique<FakeToken>(b.state());
        h_ = tok_->handle();
        TraceLines().clear();
    }
    int Type() const { return h_->file_system_type; }

    uint32_t Create(UkDataObjDescriptor d) { return RZ771_CreateDataObj(h_, &d); }
    uint32_t Write(const std::string& label, const Bytes& v, const std::string& id = "") {
        UkDataObjDescriptor d = LookupForm(label, id);
        return RZ771_WriteDataObj(h_, &d, kValue, v.data(), static_cast<DWORD>(v.size()));
    }
    uint32_t Read(const std::string& label, Bytes* out, const std::string& id = "") {
        UkDataObjDescriptor d = LookupForm(label, id);
        DWORD n = 0;
        // This first call passes no buffer and asks for the length in n; if it fails, out is left
        // untouched.
        uint32_t rc = RZ771_ReadDataObj(h_, &d, kValue, nullptr, &n);
        if (rc != kOk) return rc;
        // The buffer is filled with 0xEE so that bytes the second call does not write stand out;
        // it is then cut to the n that call reports.
        out->assign(n, 0xEE);
        rc = RZ771_ReadDataObj(h_, &d, kValue, out->data(), &n);
        out->resize(n);
        return rc;
    }
    uint32_t Delete(const std::string& label, const std::string& id = "") {
        UkDataObjDescriptor d = LookupForm(label, id);
        return RZ771_DeleteDataObj(h_, &d);
    }
    uint32_t Rename(const std::string& label, const std::string& newLabel,
                    const std::string& id = "", const std::string& newId = "") {
        UkDataObjDescriptor d = LookupForm(label, id);
        UkDataObjDescriptor nv = CreateForm(newLabel, 0, 0, newId);
        // 0x20000 is always set, and 0x40000 is added only when a new identifier is given; the new
        // descriptor itself is passed as the value bytes.
        DWORD mask = 0x20000 | (newId.empty() ? 0 : 0x40000);
        return RZ771_WriteDataObj(h_, &d, mask, reinterpret_cast<const BYTE*>(&nv), sizeof nv);
    }
    std::vector<UkDataObjDescriptor> Enum(uint32_t* rc = nullptr) {
        DWORD n = 0;
        uint32_t r = RZ771_EnumDataObj(h_, nullptr, &n);
        std::vector<UkDataObjDescriptor> v(n);
        // The second call runs only when the count call succeeded and found objects. On any
        // failure the vector comes back empty and the code goes to *rc.
        if (r == kOk && n != 0) r = RZ771_EnumDataObj(h_, v.data(), &n);
        if (rc) *rc = r;
        v.resize(r == kOk ? n : 0);
        return v;
    }
    static std::vector<std::string> Labels(const std::vector<UkDataObjDescriptor>& v) {
        std::vector<std::string> out;
        // strnlen stops at the field's width, so a label that fills its field without a terminator
        // is still read correctly.
        for (const auto& d : v) out.emplace_back(d.label, ::strnlen(d.label, sizeof d.label));
        return out;
    }

    std::unique_ptr<FakeToken> tok_;
    UkTokenContext* h_ = nullptr;
};

// The token after op, pulled out before its write number `cut` (that command
// and every later one fail, as on a real token); isWrite tells which commands
// count as writes. *sent: the writes op sent.
inline kv::sim::TokenState RunCutBy(const kv::sim::TokenState& image,
                                    const std::function<void(UkTokenContext*)>& op, size_t cut,
                                    bool (*isWrite)(const Bytes&), size_t* sent = nullptr) {
    FakeToken t(image);
    size_t writes = 0;
    bool pulled = false;
    t.fault = [&](const Bytes& apdu) -> std::optional<uint16_t> {
        // writes counts every write command, refused ones too. Once the count reaches cut, pulled
        // stays set and every later command, write or not, answers 0x6581. With cut 2, the first
        // two writes run and the third and every command after it fail.
        if (isWrite(apdu) && writes++ >= cut) pulled = true;
        return pulled ? std::optional<uint16_t>(0x6581) : std::nullopt;
    };
    op(t.handle());
    // sent counts every write that op tried, including the refused ones.
    if (sent != nullptr) *sent = writes;
    return t.state();
}

}  // namespace storetest
