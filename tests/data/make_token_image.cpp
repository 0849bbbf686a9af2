// kv-make-token-image OUT: makes the ready-made personalised token image.
//
// A blank simulated token (serial KVPERSO01, a fixed device identifier) is
// served in a private folder, personalised through the device library's
// InitTokenFile with the factory values, and its image is copied to OUT
// (written atomically, mode 0600). Needs $KV_BUILD_DIR (the build folder
// with bin/kvtoken-sim and lib/libTovren_Kalvio_LIB.so).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/uk_api.h"
#include "personalised_image.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "token_sim/sim_process.h"
#include "token_sim/state.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "kv-make-token-image: %s\n", what.c_str());
  return 1;
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv-make-token-image OUT\n");
    return 2;
  }
  const std::string out = argv[1];
  const char* build = std::getenv("KV_BUILD_DIR");
  if (build == nullptr || *build == 0) return Fail("KV_BUILD_DIR is not set");
  setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);

  kv::sim::SimProcess sim;
  kv::sim::TokenState blank;
  blank.serial = kv::testdata::kPersonalisedSerial;
  blank.mode = kv::sim::AppMode::One;
  blank.interfaces = kv::sim::kIfCdrom | kv::sim::kIfHid;
  blank.version = {0x03, 0x01, 0x80, 0x00};
  blank.deviceId = kv::testdata::kPersonalisedDeviceId;
  const std::string image = sim.imagePath(blank.serial);
  if (std::string e = kv::sim::saveImage(image, blank); !e.empty()) return Fail(e);
  if (std::string e = sim.serve({blank.serial}); !e.empty()) return Fail(e);
  sim.exportTokenDir();

  void* lib = kv::plat::LoadLibraryFile(std::string(build) + "/lib/libTovren_Kalvio_LIB.so");
  if (lib == nullptr) return Fail("cannot load the device library: " + kv::plat::LastLibraryError());
  auto get = kv::plat::ResolveSymbolAs<UkFn_GetFunctionList>(lib, "ukGetFunctionList");
  UkFunctionList* t = nullptr;
  if (get == nullptr || get(&t) != 0 || t == nullptr) return Fail("no function table");

  std::vector<char> list(kUkMaxTokens * kUkPathSlot, 0);
  DWORD count = kUkMaxTokens;
  uint32_t rc = t->EnumToken(list.data(), &count);
  if (rc != 0 || count != 1) return Fail("EnumToken " + Hex(rc) + ", " + std::to_string(count) + " tokens");
  UkTokenContext* h = nullptr;
  rc = t->OpenToken(list.data(), &h);
  if (rc != 0) return Fail("OpenToken " + Hex(rc));
  rc = t->InitTokenFile(h, nullptr, 0, 0, nullptr, 0, 0, nullptr, nullptr);
  if (rc != 0) return Fail("InitTokenFile " + Hex(rc));
  char label[80];
  DWORD n = sizeof label;
  rc = t->GetDevLabel(h, label, &n);
  if (rc != 0 || std::string(label) != "Key Device") return Fail("GetDevLabel " + Hex(rc));
  t->CloseToken(h);
  sim.stop();

  std::string bytes;
  if (!kv::plat::ReadWholeFile(image, bytes, 1u << 24)) return Fail("cannot read " + image);
  std::string folder = out.substr(0, out.find_last_of('/'));
  if (!folder.empty() && folder != out) mkdir(folder.c_str(), 0700);
  if (!kv::plat::ReplaceFileAtomic(out, bytes)) return Fail("cannot write " + out);
  std::printf("personalised token image %s (serial %s)\n", out.c_str(), blank.serial.c_str());
  return 0;
}
