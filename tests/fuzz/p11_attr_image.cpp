// The PKCS #11 attribute image as read from the token file or the temporary
// file, and the object-id listing's names that the reconcile parses (with the
// identifier a name's text stands for, in both of this library's forms, and
// a data object's identifier parted into application and object identifier). First byte: 0 the input is an
// image, else a listed name.
#include <cstring>
#include <string>
#include <vector>

#include "attrstore/p11_attr_image.h"
#include "device/skf_name.h"
#include "fuzz_support.h"
#include "object/data_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t kind = in.u8();
    std::vector<uint8_t> bytes = in.rest();
    if (kind != 0) {
        const p11attr::ListedName n =
            p11attr::ParseListedName(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        FUZZ_CHECK(n.label.size() <= bytes.size());
        FUZZ_CHECK(n.id.size() <= 30);
        FUZZ_CHECK(n.extended || n.id.empty());
        // Container entries keep ids of up to 127 bytes; the label never
        // reaches into the id or the marker.
        const p11attr::ListedName c = p11attr::ParseListedName(
            reinterpret_cast<const char*>(bytes.data()), bytes.size(), 127);
        FUZZ_CHECK(c.id.size() <= 127);
        FUZZ_CHECK(c.extended || c.id.empty());
        FUZZ_CHECK(c.label.size() + (c.extended ? c.id.size() + 8 : 0) <= bytes.size());
        // A name's identifier text and the bytes it stands for map onto each
        // other (only this library's own forms read as other bytes); any
        // bytes come back from their text, in both forms.
        bool signing = false;
        const std::string id = IdFromName(n.id, &signing);
        if (id != n.id || signing)
            FUZZ_CHECK(IdToName(reinterpret_cast<const std::uint8_t*>(id.data()), id.size(),
                                signing) == n.id);
        for (bool form : {false, true}) {
            const std::string text = IdToName(bytes.data(), bytes.size(), form);
            bool back = !form;
            FUZZ_CHECK(IdFromName(text, &back) == std::string(bytes.begin(), bytes.end()));
            FUZZ_CHECK(back == form);
        }
        // A stored data-object identifier parts into an application and an
        // object identifier that join into it again.
        const std::size_t appLen = P11DataIdAppLen(bytes.data(), bytes.size());
        FUZZ_CHECK(appLen <= bytes.size());
        const CP11Object::Bytes app(bytes.begin(), bytes.begin() + appLen);
        const CP11Object::Bytes oid(bytes.begin() + appLen, bytes.end());
        CP11Object::Bytes joined;
        if (P11JoinDataId(app, oid, &joined) == CKR_OK)
            FUZZ_CHECK(joined == CP11Object::Bytes(bytes.begin(), bytes.end()));
        return 0;
    }
    // An image of any length, in a buffer of exactly that length.
    const p11attr::Check c = p11attr::CheckImage(bytes.data(), bytes.size());
    if (c != p11attr::Check::Ok) return 0;
    FUZZ_CHECK(bytes.size() == p11attr::kImageSize);
    p11attr::P11AttrImage img;
    std::memcpy(&img, bytes.data(), sizeof img);
    // Every used record is found again by its name and application, and a
    // deleted one is gone while the image stays acceptable.
    for (std::size_t i = 0; i < img.contCount; ++i) {
        if (img.contUsed[i] != 1) continue;
        const std::string name = p11attr::FieldText(img.conts[i].name);
        const std::string app = p11attr::FieldText(img.conts[i].app);
        const int at = p11attr::FindCont(img, name, app);
        FUZZ_CHECK(at >= 0 && at <= static_cast<int>(i));
        FUZZ_CHECK(img.conts[i].idLen <= sizeof img.conts[i].id);
    }
    for (std::size_t i = 0; i < img.fileCount; ++i) {
        if (img.fileUsed[i] != 1) continue;
        const std::string name = p11attr::FieldText(img.files[i].name);
        const std::string app = p11attr::FieldText(img.files[i].app);
        FUZZ_CHECK(p11attr::DeleteFile(img, name, app));
        FUZZ_CHECK(p11attr::CheckImage(reinterpret_cast<const uint8_t*>(&img), sizeof img) ==
                   p11attr::Check::Ok);
    }
    p11attr::ContRecord r{};
    p11attr::PutField(r.name, "fuzz");
    const int slot = p11attr::CreateCont(img, r);
    FUZZ_CHECK(slot < static_cast<int>(img.contCount));
    if (slot >= 0) FUZZ_CHECK(img.conts[slot].index == slot && img.contUsed[slot] == 1);
    FUZZ_CHECK(p11attr::CheckImage(reinterpret_cast<const uint8_t*>(&img), sizeof img) ==
               p11attr::Check::Ok);
    return 0;
}
