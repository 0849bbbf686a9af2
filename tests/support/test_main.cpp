// The main of the suite's test programs (kv_add_gtest).
#include "test_main.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return kv_test::RunAllTests();
}
