// Helpers of the tests that call the library's functions in process:
// templates whose values live with them, one attribute read as bytes, and a
// whole search.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/suite_settings.h"
#include "include/cryptoki.h"

namespace p11test {

using Bytes = std::vector<CK_BYTE>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A template whose values live with it.
struct Tmpl {
    std::vector<Bytes> values;
    std::vector<CK_ATTRIBUTE> attrs;
    Tmpl& Add(CK_ATTRIBUTE_TYPE type, const Bytes& v) {
        values.push_back(v);
        attrs.push_back({type, nullptr, 0});
        return *this;
    }
    Tmpl& Str(CK_ATTRIBUTE_TYPE type, const std::string& s) { return Add(type, B(s)); }
    Tmpl& Bool(CK_ATTRIBUTE_TYPE type, bool b) { return Add(type, Bytes{CK_BYTE(b ? 1 : 0)}); }
    Tmpl& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG v, std::size_t len = sizeof(CK_ULONG)) {
        Bytes b(len, 0);
        std::memcpy(b.data(), &v, len < sizeof v ? len : sizeof v);
        return Add(type, b);
    }
    CK_ATTRIBUTE* data() {
        for (std::size_t i = 0; i < attrs.size(); ++i) {
            attrs[i].pValue = values[i].empty() ? nullptr : values[i].data();
            attrs[i].ulValueLen = values[i].size();
        }
        return attrs.data();
    }
    CK_ULONG size() const { return attrs.size(); }
};

// One attribute's value through C_GetAttributeValue ("<rv>" on failure).
inline std::string Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = C_GetAttributeValue(s, o, &a, 1);
    if (rv != CKR_OK) return "<" + std::to_string(rv) + ">";
    std::string v(a.ulValueLen, '\0');
    a.pValue = v.data();
    rv = C_GetAttributeValue(s, o, &a, 1);
    return rv == CKR_OK ? v : "<" + std::to_string(rv) + ">";
}

// Every object a search with the template finds ({0} when it cannot start).
inline std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, Tmpl t) {
    std::vector<CK_OBJECT_HANDLE> out;
    if (C_FindObjectsInit(s, t.size() ? t.data() : nullptr, t.size()) != CKR_OK) return {0};
    CK_OBJECT_HANDLE h[4];
    CK_ULONG n = 0;
    while (C_FindObjects(s, h, 4, &n) == CKR_OK && n != 0) out.insert(out.end(), h, h + n);
    C_FindObjectsFinal(s);
    return out;
}

// The user logged in on session s with the suite's user PIN.
inline CK_RV LoginUser(CK_SESSION_HANDLE s) {
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    return C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                   pin.size());
}

// A read/write session on slot 1 (the test fails when it cannot be opened).
inline CK_SESSION_HANDLE OpenRwSession() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
}

}  // namespace p11test
