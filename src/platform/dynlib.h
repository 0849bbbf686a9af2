// Loading shared libraries at run time.
#pragma once

#include <string>

namespace kv::plat {

using LibHandle = void*;

// dlopen(fileName, RTLD_NOW|RTLD_LOCAL); a bare name is searched the usual
// way. nullptr on failure (see LastLibraryError).
LibHandle LoadLibraryFile(const std::string& fileName);

// Loads fileName (a bare file name such as "libX.so") from the folder of the
// module that contains addressInLoader when the file exists there, else by
// bare name.
LibHandle LoadLibraryBesideModule(const std::string& fileName, const void* addressInLoader);

// A program's own library: from the folder of the program that contains
// addressInProgram (an installed folder holds programs and libraries
// together), then from ../lib beside it (the build tree), then by bare name.
// The first two are tried by path, so they hold where the program's run path
// does not: a sanitizer's run-time intercepts dlopen (the loader then takes
// the run-time for the caller and searches its run path), and the loader
// cannot expand $ORIGIN without a readable /proc/self/exe.
LibHandle LoadProgramLibrary(const std::string& fileName, const void* addressInProgram);

// Address of an exported name, or nullptr.
void* ResolveSymbol(LibHandle lib, const char* name);

// Typed convenience: ResolveSymbolAs<int (*)(int)>(lib, "f").
template <typename Fn>
Fn ResolveSymbolAs(LibHandle lib, const char* name) {
    return reinterpret_cast<Fn>(ResolveSymbol(lib, name));
}

// dlclose; a null handle is ignored.
void CloseLibrary(LibHandle lib);

// The calling thread's last loader error text (empty when none).
std::string LastLibraryError();

}  // namespace kv::plat
