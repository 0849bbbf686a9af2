// The device library's object store over a token whose index file,
// directory, record-7 list, FAT area, value files and certificate files hold
// fuzz bytes, in every data-object layout. The library's store code runs
// against the simulated token's chip in this process (no sockets).
//   [layout][patch count] patches: [file][offset hi][offset lo][n][n bytes]
//   then operations: [op][arguments] (see below)
// Invariants: enumerations, reads and certificate reads stay inside the
// caller's buffers (exactly sized); a read gives at most the length it
// announced; on a store that enumerates cleanly, an object created and
// written under a new label reads back as written, and every other object
// reads back as before; a create under a name that a listed object has is
// refused, and a store that listed no name twice never comes to list one
// twice (a name: the label and the object id; the label alone for the
// layout-7 list and the Velkan objects, which keep no ids); a certificate
// written reads back exactly, whatever its file held; a container's name and
// id rewritten (through the record copy when it spans several commands) read
// back as written, whatever the copy area held; a container listing that
// succeeds lists exactly the container records present at their places of
// the eight records every writer makes (so no record count but 8 lists a
// present container from another place, nor an empty token beside one); a
// container delete leaves every other such record, its certificate files
// and its counted pairs' key files as they were; a data-object operation
// changes the index file only in record 7's presence byte (the layout flag)
// and, under the header every writer makes (eight records of 273 bytes),
// in record 7 at its place: under any other header it writes no record,
// and the record-7 layouts (1 and 7) list nothing.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/face/api.h"
#include "fuzz_support.h"
#include "store_harness.h"
#include "store_layouts.h"

using namespace storetest;

namespace {

const std::vector<LayoutImage>& Layouts() {
    static const std::vector<LayoutImage> all = LayoutImages();
    return all;
}

UkDataObjDescriptor Lookup(const std::string& label) {
    UkDataObjDescriptor d{};
    std::memcpy(d.label, label.data(), std::min(label.size(), sizeof d.label - 1));
    return d;
}

std::vector<UkDataObjDescriptor> Enum(UkTokenContext* h, bool* ok) {
    DWORD n = 0;
    *ok = false;
    if (RZ771_EnumDataObj(h, nullptr, &n) != 0 || n > 64) return {};
    std::vector<UkDataObjDescriptor> all(n);
    DWORD m = n;
    if (n != 0 && RZ771_EnumDataObj(h, all.data(), &m) != 0) return {};
    FUZZ_CHECK(m <= n);
    all.resize(m);
    *ok = true;
    return all;
}

// 0 and the value, or the failure.
uint32_t Read(UkTokenContext* h, const std::string& label, Bytes* out) {
    UkDataObjDescriptor d = Lookup(label);
    DWORD n = 0;
    uint32_t rc = RZ771_ReadDataObj(h, &d, 0x100000, nullptr, &n);
    if (rc != 0) return rc;
    // Longer values (a damaged size field) take thousands of commands to read
    // and tell the fuzzer nothing new.
    if (n > 0x2000) return 1;
    std::vector<uint8_t> v(n);
    DWORD got = n;
    rc = RZ771_ReadDataObj(h, &d, 0x100000, v.empty() ? nullptr : v.data(), &got);
    if (v.empty()) return rc;
    if (rc == 0) {
        FUZZ_CHECK(got <= n);
        v.resize(got);
        *out = v;
    }
    return rc;
}

std::string Label(const UkDataObjDescriptor& d) {
    return std::string(d.label, ::strnlen(d.label, 32));
}

// A label as the lookups compare it: up to its first NUL, at most 32 bytes.
std::string Effective(const std::string& label) { return Label(Lookup(label)); }

// Whether the token's layout names its objects by label alone: the Velkan
// objects and the record-7 list beside them. Elsewhere a damaged entry may
// carry any kind byte, 0 or 4 included, and is still named by label and id.
bool LabelOnly(const UkTokenContext* h) {
    return h->file_system_type == 6 || h->file_system_type == 7;
}

// The name of a listed object (see the top).
std::string Name(const UkDataObjDescriptor& d, bool labelOnly) {
    std::string name = Label(d);
    if (labelOnly) return name;
    return name + '\n' +
           std::string(reinterpret_cast<const char*>(d.objId + 1),
                       std::min<size_t>(d.objId[0], 127));
}

bool NoNameTwice(const std::vector<UkDataObjDescriptor>& all, bool labelOnly) {
    std::vector<std::string> names;
    for (const auto& d : all) names.push_back(Name(d, labelOnly));
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// A listed object has the name that a create under `label` without an id
// would give.
bool NameListed(UkTokenContext* h, const std::string& label) {
    bool ok = false;
    const std::vector<UkDataObjDescriptor> all = Enum(h, &ok);
    const std::string wanted = Effective(label);
    for (const auto& d : all)
        if (Label(d) == wanted && (LabelOnly(h) || d.objId[0] == 0)) return true;
    return false;
}

// On a store that listed no name twice, no operation makes it list one twice.
void CheckNoNameTwice(UkTokenContext* h, bool distinct) {
    if (!distinct) return;
    bool ok = false;
    const std::vector<UkDataObjDescriptor> all = Enum(h, &ok);
    if (ok) FUZZ_CHECK(NoNameTwice(all, LabelOnly(h)));
}

// The token of each layout, kept from input to input: after an input only
// what it changed is put back as the layout has it (a copy of every file for
// every input would take most of the time).
class Tokens {
public:
    kv::sim::TokenState& Take(size_t layout) {
        if (work_.empty())
            for (const LayoutImage& l : Layouts()) {
                work_.push_back(l.state);
                head_.push_back(l.state);
                head_.back().files.clear();
            }
        return work_[layout];
    }
    // Puts the layout's token back as the layout has it.
    void Restore(size_t layout, kv::sim::TokenState&& used) {
        kv::sim::TokenState& w = work_[layout];
        const auto& files = Layouts()[layout].state.files;
        w.files = std::move(used.files);
        auto keep = std::move(w.files);
        w = head_[layout];  // everything but the files
        w.files = std::move(keep);
        for (auto it = w.files.begin(); it != w.files.end();)
            it = files.count(it->first) != 0 ? std::next(it) : w.files.erase(it);
        for (const auto& [id, f] : files) {
            auto it = w.files.find(id);
            if (it == w.files.end())
                w.files.emplace(id, f);
            else if (!(it->second == f))
                it->second = f;
        }
    }

private:
    std::vector<kv::sim::TokenState> work_, head_;
};

// The container records present at their places of eight records of 273
// bytes (presence byte 1, first byte 1, second its number), whatever the
// header's count says.
std::vector<UkContainerRecord> PlacedRecords(const Bytes& index) {
    std::vector<UkContainerRecord> out;
    if (index.size() < 11 || index[1] != 0x01 || index[2] != 0x11) return out;
    for (uint32_t r = 0; r < 4; ++r) {
        const size_t at = 11 + r * 273;
        if (index[3 + r] != 1 || index.size() < at + 273 || index[at] != 1 || index[at + 1] != r)
            continue;
        UkContainerRecord rec;
        std::memcpy(&rec, index.data() + at, sizeof rec);
        out.push_back(rec);
    }
    return out;
}

bool SameRecords(const std::vector<UkContainerRecord>& a, const UkContainerRecord* b, size_t n) {
    return a.size() == n && (n == 0 || std::memcmp(a.data(), b, n * sizeof *b) == 0);
}

// The files a present record names that no delete of another container may
// change: its certificate files, and the key files (either algorithm) of
// its pairs that hold a key. A damaged record may name the index file as a
// certificate file: that one the delete rewrites, and its records are
// checked one by one.
std::vector<uint16_t> NamedFiles(const UkContainerRecord& r) {
    std::vector<uint16_t> out;
    for (const UkFid* f : {&r.exCertFid, &r.signCertFid})
        if (f->type == 0x05 && f->index != 0x09)
            out.push_back(kv::sim::TokenState::fid(0x05, f->index));
    for (bool sign : {false, true}) {
        if ((sign ? r.signKeyLen : r.exKeyLen) == 0) continue;
        for (const UkFid* f :
             {sign ? &r.signPubFid : &r.exPubFid, sign ? &r.signPriFid : &r.exPriFid})
            for (uint8_t type : {0x02, 0x03, 0x11, 0x12})
                out.push_back(kv::sim::TokenState::fid(type, f->index));
    }
    return out;
}

// The index file's header as every writer makes it: eight records of 273
// bytes.
bool IndexAsMade(const Bytes& index) {
    return index.size() >= 3 && index[0] == 8 && index[1] == 0x01 && index[2] == 0x11;
}

// What a data-object operation may have changed in the index file: the
// presence byte of record 7, and record 7 at its place only under the
// header every writer makes.
bool OnlyRecord7Changed(const Bytes& before, const Bytes& after) {
    if (before.size() != after.size()) return false;
    const size_t record7 = 11 + 7 * 273;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i] || i == 10) continue;
        if (IndexAsMade(before) && i >= record7 && i < record7 + 273) continue;
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tokens tokens;
    fuzz::Input in(data, size);
    const size_t layout = in.u8() % Layouts().size();
    kv::sim::TokenState& state = tokens.Take(layout);
    std::vector<kv::sim::TokenFile*> files;
    for (auto& [fid, f] : state.files)
        if (!f.data.empty()) files.push_back(&f);
    const uint8_t patches = in.u8() % 16;
    for (uint8_t i = 0; i < patches && !files.empty(); ++i) {
        kv::sim::TokenFile* f = files[in.u8() % files.size()];
        const uint32_t at = in.u16() % f->data.size();
        Bytes b = in.sized();
        for (size_t j = 0; j < b.size() && at + j < f->data.size(); ++j) f->data[at + j] = b[j];
    }

    FakeToken tok(std::move(state));
    tok.keepCommands = false;
    UkTokenContext* h = tok.handle();
    bool clean = false;
    std::vector<UkDataObjDescriptor> before = Enum(h, &clean);
    // What the objects held before the operations (readable ones only): read
    // right before the first create, which is where they are compared, unless
    // an operation that may change them came first (then there is nothing to
    // compare with). The operations before it only read.
    std::map<std::string, Bytes> values;
    std::vector<std::string> unique;  // labels listed once
    bool valuesTaken = false;
    std::map<std::string, int> seen;  // labels in use, as the lookups compare them
    for (const auto& d : before) ++seen[Label(d)];
    const bool distinct = clean && NoNameTwice(before, LabelOnly(h));
    for (const auto& d : before)
        if (seen[Label(d)] == 1) unique.push_back(Label(d));
    auto forgetValues = [&] {
        values.clear();
        valuesTaken = true;
    };

    for (int step = 0; step < 8 && !in.empty(); ++step) {
        const uint8_t op = in.u8() % 11;
        const std::string label = in.text(in.u8() % 40);
        const bool dataObject = op <= 5;
        const Bytes indexBefore = dataObject ? tok.file(0x05, 0x09) : Bytes();
        switch (op) {
            case 0: {
                bool ok = false;
                Enum(h, &ok);
                // Record 7 is listed only from its place of eight records.
                const int32_t type = h->file_system_type;
                if (ok && (type == 1 || type == 7)) FUZZ_CHECK(IndexAsMade(tok.file(0x05, 0x09)));
                break;
            }
            case 1: {
                Bytes v;
                Read(h, label, &v);
                break;
            }
            case 2: {  // create, write and read back under a new label
                if (!valuesTaken) {
                    for (const std::string& l : unique) {
                        Bytes v;
                        if (Read(h, l, &v) == 0) values[l] = v;
                    }
                    valuesTaken = true;
                }
                const Bytes value = in.bytes(in.u16() % 2048);
                UkDataObjDescriptor d = Lookup(label);
                d.isModifyable = 1;
                const uint32_t start = in.u16();
                d.location[0] = static_cast<uint8_t>(start >> 8);
                d.location[1] = static_cast<uint8_t>(start);
                const uint32_t n = static_cast<uint32_t>(value.size());
                d.size[0] = static_cast<uint8_t>(n >> 24);
                d.size[1] = static_cast<uint8_t>(n >> 16);
                d.size[2] = static_cast<uint8_t>(n >> 8);
                d.size[3] = static_cast<uint8_t>(n);
                const bool fresh = clean && !label.empty() &&
                                   seen.find(Effective(label)) == seen.end() &&
                                   label.find('\0') == std::string::npos;
                const bool taken = clean && NameListed(h, label);
                const uint32_t crc = RZ771_CreateDataObj(h, &d);
                FUZZ_CHECK(!taken || crc != 0);
                CheckNoNameTwice(h, distinct);
                if (crc != 0) break;
                UkDataObjDescriptor w = Lookup(label);
                const uint32_t wrc =
                    RZ771_WriteDataObj(h, &w, 0x100000, value.empty() ? nullptr : value.data(), n);
                // Under a label in use, the write may have gone to the older object.
                if (!fresh) forgetValues();
                if (wrc != 0) break;
                seen[Effective(label)] = 1;
                Bytes back;
                if (fresh && Read(h, label, &back) == 0) FUZZ_CHECK(back == value);
                for (const auto& [other, v] : values) {
                    Bytes now;
                    if (fresh && Read(h, other, &now) == 0) FUZZ_CHECK(now == v);
                }
                break;
            }
            case 3: {
                const Bytes value = in.sized();
                UkDataObjDescriptor w = Lookup(label);
                RZ771_WriteDataObj(h, &w, 0x100000, value.empty() ? nullptr : value.data(),
                                   static_cast<DWORD>(value.size()));
                forgetValues();  // labels match as C strings: "o2\0x" names o2
                break;
            }
            case 4: {
                UkDataObjDescriptor w = Lookup(label);
                const std::string newLabel = in.text(in.u8() % 40);
                UkDataObjDescriptor nv = Lookup(newLabel);
                RZ771_WriteDataObj(h, &w, 0x20000, reinterpret_cast<const BYTE*>(&nv), sizeof nv);
                // The new label is in use now (when the rename went through).
                seen[Effective(newLabel)] = 1;
                CheckNoNameTwice(h, distinct);
                forgetValues();
                break;
            }
            case 5: {
                UkDataObjDescriptor w = Lookup(label);
                RZ771_DeleteDataObj(h, &w);
                forgetValues();
                break;
            }
            case 6: {
                DWORD n = 0;
                if (RZ771_EnumContainer(h, nullptr, &n) != 0 || n > 64) break;
                // A listing gives the records present at their places of the
                // eight records every writer makes, whatever the header's
                // count says: no empty token beside one, no record read from
                // another place.
                if (n == 0) FUZZ_CHECK(PlacedRecords(tok.file(0x05, 0x09)).empty());
                std::vector<UkContainerRecord> recs(n);
                DWORD m = n;
                if (n != 0 && RZ771_EnumContainer(h, recs.data(), &m) == 0) {
                    FUZZ_CHECK(m <= n);
                    FUZZ_CHECK(SameRecords(PlacedRecords(tok.file(0x05, 0x09)), recs.data(), m));
                    for (DWORD i = 0; i < m; ++i) {
                        UkContainerRecord r = recs[i];
                        RZ771_ReadContainer(h, &r);
                        FUZZ_CHECK(std::memchr(r.name, 0, sizeof r.name) != nullptr ||
                                   r.inUse == 0);
                    }
                }
                break;
            }
            case 7: {
                UkFid fid{0x05, static_cast<BYTE>(label.empty() ? 0 : label[0] % 10)};
                DWORD n = 0;
                if (RZ771_ReadCert(h, &fid, nullptr, &n) != 0 || n > 0x10000) break;
                std::vector<uint8_t> buf(n);
                DWORD got = n;
                if (n != 0 && RZ771_ReadCert(h, &fid, buf.data(), &got) == 0) FUZZ_CHECK(got <= n);
                break;
            }
            case 9: {  // a container's name and id rewritten read back as written
                DWORD n = 4;
                UkContainerRecord recs[4];
                if (RZ771_EnumContainer(h, recs, &n) != 0 || n == 0) break;
                UkContainerRecord w = recs[0];
                std::memset(w.name, 0, sizeof w.name);
                std::memcpy(w.name, label.data(), std::min<size_t>(label.size(), 124));
                const Bytes id = in.bytes(in.u8() % 128);
                w.objIdLen = static_cast<BYTE>(id.size());
                std::memset(w.objId, 0, sizeof w.objId);
                if (!id.empty()) std::memcpy(w.objId, id.data(), id.size());
                if (RZ771_WriteContainer(h, &w, 0x60000) != 0) break;
                UkContainerRecord back{};
                back.index = w.index;
                FUZZ_CHECK(RZ771_ReadContainer(h, &back) == 0);
                FUZZ_CHECK(std::memcmp(back.name, w.name, sizeof w.name) == 0);
                FUZZ_CHECK(back.objIdLen == w.objIdLen &&
                           std::memcmp(back.objId, w.objId, sizeof w.objId) == 0);
                break;
            }
            case 10: {  // a container deleted leaves every other one whole
                DWORD n = 4;
                UkContainerRecord recs[4];
                const bool listed = RZ771_EnumContainer(h, recs, &n) == 0;
                // A listing settles what cuts left, which may rewrite records;
                // without one only a count but 8 (no copy area) keeps the
                // delete from settling.
                const Bytes index = tok.file(0x05, 0x09);
                const bool settled = listed || (!index.empty() && index[0] != 8);
                UkContainerRecord gone{};
                gone.index = static_cast<BYTE>(label.empty() ? 0 : label[0] % 5);
                const kv::sim::TokenState before = tok.state();
                RZ771_DeleteContainer(h, &gone);
                if (!settled) break;
                const Bytes after = tok.file(0x05, 0x09);
                // Only the record the listing gave for that index may go.
                auto deleted = [&](const UkContainerRecord& r) {
                    for (DWORD i = 0; listed && i < n && i < 4; ++i)
                        if (std::memcmp(&recs[i], &r, sizeof r) == 0) return r.index == gone.index;
                    return false;
                };
                for (const UkContainerRecord& r : PlacedRecords(index)) {
                    if (deleted(r)) continue;
                    const size_t at = 11 + r.index * 273u;
                    FUZZ_CHECK(after.size() >= at + 273 &&
                               std::memcmp(after.data() + at, &r, sizeof r) == 0);
                    for (uint16_t fid : NamedFiles(r)) {
                        const auto was = before.files.find(fid);
                        const auto now = tok.state().files.find(fid);
                        FUZZ_CHECK((was == before.files.end()) == (now == tok.state().files.end()));
                        if (was != before.files.end()) FUZZ_CHECK(was->second == now->second);
                    }
                }
                break;
            }
            case 8: {  // a certificate written (through its second copy) reads back whole
                UkFid fid{0x05, static_cast<BYTE>(label.empty() ? 0 : label[0] % 10)};
                const Bytes body = in.bytes(in.u16() % 2100);
                Bytes der = {0x30, 0x82, static_cast<uint8_t>(body.size() >> 8),
                             static_cast<uint8_t>(body.size())};
                der.insert(der.end(), body.begin(), body.end());
                if (RZ771_WriteCert(h, &fid, der.data(), static_cast<DWORD>(der.size())) != 0)
                    break;
                std::vector<uint8_t> buf(4096);
                DWORD got = static_cast<DWORD>(buf.size());
                FUZZ_CHECK(RZ771_ReadCert(h, &fid, buf.data(), &got) == 0);
                buf.resize(got);
                FUZZ_CHECK(buf == der);
                break;
            }
        }
        if (dataObject) FUZZ_CHECK(OnlyRecord7Changed(indexBefore, tok.file(0x05, 0x09)));
    }
    tokens.Restore(layout, std::move(tok.state()));
    // The harness keeps trace lines; dropped here so that nothing an input
    // allocates outlives it (libFuzzer then skips its leak check).
    std::vector<std::string>().swap(TraceLines());
    return 0;
}
