#include "store_layouts.h"

#include <cstring>
#include <stdexcept>

#include "KV_HD_Ulvar7/uk_api.h"
#include "store_harness.h"

namespace storetest {
namespace {

constexpr size_t kRecordBytes = 273;

UkDataObjDescriptor Form(const std::string& label, uint32_t size, uint32_t start) {
  UkDataObjDescriptor d{};
  d.isModifyable = 1;
  d.location[0] = static_cast<BYTE>(start >> 8);
  d.location[1] = static_cast<BYTE>(start);
  Bytes s = Be32(size);
  std::memcpy(d.size, s.data(), 4);
  std::memcpy(d.label, label.data(), label.size());
  return d;
}

// Creates and writes the objects through the library; the image after it.
// present: the objects are there already and only get their values.
LayoutImage Fill(const char* name, int type, const ImageBuilder& b,
                 std::vector<std::pair<std::string, Bytes>> existing, uint32_t start, size_t count = 2,
                 bool present = false) {
  FakeToken t(b.state());
  LayoutImage out{name, type, {}, std::move(existing)};
  const std::pair<std::string, Bytes> add[] = {{"o1", Pattern(300, 1)}, {"o2", Pattern(400, 2)}};
  for (size_t i = 0; i < count; ++i) {
    const auto& [label, value] = add[i];
    UkDataObjDescriptor d = Form(label, static_cast<uint32_t>(value.size()), start);
    if (!present && RZ771_CreateDataObj(t.handle(), &d) != 0)
      throw std::runtime_error(std::string(name) + ": create");
    UkDataObjDescriptor w = Form(label, 0, 0);
    if (RZ771_WriteDataObj(t.handle(), &w, kUkMaskValue, value.data(), static_cast<DWORD>(value.size())) != 0)
      throw std::runtime_error(std::string(name) + ": write");
    start += static_cast<uint32_t>(value.size());
    out.objects.emplace_back(label, value);
  }
  if (t.handle()->file_system_type != type) throw std::runtime_error(std::string(name) + ": layout");
  out.state = t.state();
  return out;
}

ImageBuilder Velkan() {
  ImageBuilder b;
  b.velkan({{5, 2, 0, Pattern(16, 1)}, {5, 2, 1, Pattern(8, 2)}, {9, 1, 0, Pattern(40, 3)}});
  return b;
}

std::vector<std::pair<std::string, Bytes>> VelkanObjects() {
  Bytes five = Pattern(16, 1);
  Bytes tail = Pattern(8, 2);
  five.insert(five.end(), tail.begin(), tail.end());
  return {{"5", five}, {"9", Pattern(40, 3)}};
}

}  // namespace

std::vector<LayoutImage> LayoutImages() {
  std::vector<LayoutImage> all;
  // Record 7 is the one object of layout 1: its presence byte is the flag.
  Bytes rec(kRecordBytes, 0);
  rec[0] = 1;
  rec[1] = 7;
  rec[3] = 1;
  rec[5] = 0x07;
  rec[17] = 'o';
  rec[18] = '1';
  all.push_back(Fill("record 7", 1, ImageBuilder().record(7, rec), {}, 0, 1, true));
  ImageBuilder dir74;
  dir74.dirEntry(0, {1, 0, 1, 0, 10, 0, "seed", ""}, false).put(0x07, 0x00, 0, Pattern(10, 9));
  all.push_back(Fill("74-byte entries", 2, dir74, {{"seed", Pattern(10, 9)}}, 10));
  all.push_back(Fill("76-byte entries", 3, ImageBuilder(), {}, 0));
  all.push_back(Fill("74-byte entries, value files", 4,
                     ImageBuilder().file(0x07, 0x01).file(0x07, 0x02).file(0x07, 0x03).put(0x07, 0x00, 0x7800, {0x53}),
                     {}, 0));
  ImageBuilder fat;
  fat.fatArea().fatState(0, 1).dirEntry(0, {3, 0, 1, 0xFFFF, 0, 0, "seed", ""}, true, 1);
  all.push_back(Fill("FAT area", 5, fat, {{"seed", Bytes()}}, 0));
  all.push_back(LayoutImage{"Velkan", 6, Velkan().state(), VelkanObjects()});
  all.push_back(Fill("Velkan with the record-7 list", 7, Velkan(), VelkanObjects(), 0));
  return all;
}

}  // namespace storetest
