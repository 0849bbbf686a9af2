// Names of Cryptoki values in the logs, with the fallback texts.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "include/p11_vendor.h"
#include "log/value_names.h"

namespace {

TEST(ValueNames, NamesAndFallbacks) {
    struct Case {
        const char* (*fn)(CK_ULONG);
        CK_ULONG value;
        const char* text;
    } cases[] = {
        {GetCKRName, 0x0, "CKR_OK"},
        {GetCKRName, 0x4, "UNKNOWN-ERROR: 0x4"},
        {GetCKRName, 0xA0, "CKR_PIN_INCORRECT"},
        {GetCKRName, 0x200, "CKR_FUNCTION_REJECTED"},
        {GetCKRName, 0x8A000001, "CKR_VENDOR_DEFINED: 0x8a000001"},
        {GetCKRName, 0x80000000, "CKR_VENDOR_DEFINED: 0x80000000"},
        {GetCKRName, 0xFFFFFFFF, "CKR_VENDOR_DEFINED: 0xffffffff"},
        {GetCKMName, 0x10004, "CKM_SM2_SM3_SIGN_VERIFY"},
        {GetCKMName, 0x80000000, "CKM_VENDOR_DEFINED"},
        {GetCKMName, CKM_SSF33_ECB_PAD, "CKM_SSF33_ECB_PAD"},
        {GetCKMName, CKM_SSF33_ECB_PAD + 1, "UNKNOWN-MECH: 0x80000006"},
        {GetCKMName, CKM_SECURID, "CKM_SECURID"},
        {GetCKMName, 0x281, "UNKNOWN-MECH: 0x281"},
        {GetCKMName, CKM_EC_KEY_PAIR_GEN, "CKM_EC_KEY_PAIR_GEN"},
        {GetCKAName, 0x134, "CKA_SUB_PRIME_BITS"},
        {GetCKAName, 0x80000100, "UNKNOWN-ATTR: 0x80000100"},
        {GetCKAName, CKA_DEV_OBJ_REF, "UNKNOWN-ATTR: 0x80000101"},
        {GetCKAName, CKA_SM2_D, "CKA_SM2_D"},
        {GetCKAName, CKA_WRAP_TEMPLATE, "CKA_WRAP_TEMPLATE"},
        {GetCKOName, 7, "UNKNOWN-CLASS: 0x7"},
        {GetCKOName, CKO_PRIVATE_KEY, "CKO_PRIVATE_KEY"},
        {GetCKSName, CKS_RW_SO_FUNCTIONS, "CKS_RW_SO_FUNCTIONS"},
        {GetCKSName, 5, "UNKNOWN-STATE: 0x5"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.fn(c.value), c.text) << std::hex << c.value;
}

// Two threads ask at the same time for names of unknown attributes, and each compares the returned
// text with one it formats itself. seen[i] is written only by thread i, so the threads never share
// it. It keeps the first text that did not match, and then that thread stops.
TEST(ValueNames, FallbackTextBelongsToTheCallingThread) {
    std::string seen[2];
    auto run = [&](int i, CK_ULONG base) {
        for (int k = 0; k < 2000; ++k) {
            // base + k % 7 cycles through seven values per thread, and the bases 0x70000000 and
            // 0x71000000 never overlap, so one thread's expected text can never equal the other's.
            const char* t = GetCKAName(base + static_cast<CK_ULONG>(k % 7));
            char buf[48];
            // %#lx prints the value as "0x" plus lowercase hex, the same form as the fallback
            // texts in NamesAndFallbacks; the base is never zero, so the "0x" is always printed.
            std::snprintf(buf, sizeof buf, "UNKNOWN-ATTR: %#lx",
                          base + static_cast<CK_ULONG>(k % 7));
            if (std::string(t) != buf) {
                seen[i] = t;
                return;
            }
        }
    };
    std::thread a(run, 0, 0x70000000UL), b(run, 1, 0x71000000UL);
    a.join();
    b.join();
    // An empty string means all 2000 calls in that thread returned its own text.
    EXPECT_EQ(seen[0], "");
    EXPECT_EQ(seen[1], "");
}

}  // namespace
