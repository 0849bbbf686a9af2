/*
 * Reports the OpenSSL differential tests as skipped in builds without OpenSSL.
 */
#include <gtest/gtest.h>

TEST(PkOpenSslDifferential, Skipped) {
    GTEST_SKIP()
        << "OpenSSL development files not found: differential tests against libcrypto skipped";
}
