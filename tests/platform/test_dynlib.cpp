/*
 * Exercises the dynamic-library helpers against a test module whose path and file name the build
 * passes in as KV_TESTMOD_PATH and KV_TESTMOD_NAME. Tests load by full path, resolve exports into
 * typed function pointers, and check that failures give a null handle and leave text for
 * LastLibraryError. LocalMarker's address identifies this program's own image, which lets
 * LoadLibraryBesideModule and ModuleFolder find the folder it was loaded from.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/dynlib.h"
#include "platform/folders.h"

namespace {

using namespace kv::plat;

// Only the function's address is used, as a pointer into this program's image.
int LocalMarker() { return 7; }

TEST(DynLib, LoadsByPathAndResolvesExports) {
    LibHandle lib = LoadLibraryFile(KV_TESTMOD_PATH);
    ASSERT_NE(lib, nullptr) << LastLibraryError();
    auto add = ResolveSymbolAs<int (*)(int, int)>(lib, "kv_testmod_add");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);

    EXPECT_EQ(ResolveSymbol(lib, "kv_testmod_missing"), nullptr);
    // A failed symbol lookup must leave error text behind.
    EXPECT_FALSE(LastLibraryError().empty());
    EXPECT_EQ(ResolveSymbol(nullptr, "kv_testmod_add"), nullptr);
    CloseLibrary(lib);
    CloseLibrary(nullptr);  // ignored
}

TEST(DynLib, MissingLibraryGivesNullAndErrorText) {
    EXPECT_EQ(LoadLibraryFile("/nonexistent/libkv_nothing.so"), nullptr);
    EXPECT_NE(LastLibraryError().find("libkv_nothing"), std::string::npos);
    // An empty path is refused.
    EXPECT_EQ(LoadLibraryFile(""), nullptr);
    EXPECT_EQ(LoadLibraryBesideModule("libkv_nothing_at_all.so",
                                      reinterpret_cast<const void*>(&LocalMarker)),
              nullptr);
}

TEST(DynLib, LoadsFromTheLoadersOwnFolderFirst) {
    // The test library lies beside this program, outside the loader's path.
    EXPECT_EQ(LoadLibraryFile(KV_TESTMOD_NAME), nullptr);
    LibHandle lib =
        LoadLibraryBesideModule(KV_TESTMOD_NAME, reinterpret_cast<const void*>(&LocalMarker));
    ASSERT_NE(lib, nullptr) << LastLibraryError();
    auto name = ResolveSymbolAs<const char* (*)()>(lib, "kv_testmod_name");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(), "testmod");
    CloseLibrary(lib);
}

TEST(DynLib, FallsBackToTheBareName) {
    // Not beside the program, but found by the system loader.
    LibHandle lib =
        LoadLibraryBesideModule("libm.so.6", reinterpret_cast<const void*>(&LocalMarker));
    ASSERT_NE(lib, nullptr) << LastLibraryError();
    // cos being resolvable shows the handle really is the math library.
    EXPECT_NE(ResolveSymbol(lib, "cos"), nullptr);
    CloseLibrary(lib);
}

TEST(DynLib, ModuleFolderOfTheProgram) {
    std::string folder = ModuleFolder(reinterpret_cast<const void*>(&LocalMarker));
    std::string path = KV_TESTMOD_PATH;
    // The program and the test module share a folder, so the expected value is the module path cut
    // after its last slash, with the slash kept.
    EXPECT_EQ(folder, path.substr(0, path.rfind('/') + 1));
    // A null address names no module and gives an empty path.
    EXPECT_EQ(ModulePath(nullptr), "");
}

}  // namespace
