/*
 * Finds the personalised token image in the build folder, makes it on demand by running
 * kv-make-token-image, and copies it into a simulator's folder under the fixed serial.
 * InstallPersonalisedImage runs EnsurePersonalisedImage first, so either may be called first.
 */
#include "personalised_image.h"

#include <string>

#include "build_dir.h"
#include "child.h"
#include "platform/files.h"
#include "sim_process.h"

namespace kv::testdata {

std::string PersonalisedImagePath() {
    return kv_test::BuildPath("tests/data/personalised-token.img");
}

std::string EnsurePersonalisedImage() {
    const std::string path = PersonalisedImagePath();
    // Any existing file counts as ready; its contents are not checked.
    if (kv::plat::FileExists(path)) return "";
    const std::string tool = kv_test::BuildPath("bin/kv-make-token-image");
    const kv_test::ProgramResult r = kv_test::RunProgram({tool, path});
    if (r.exit != 0) return tool + " ended with " + std::to_string(r.exit) + ":\n" + r.output;
    // An exit of 0 is not trusted alone: the file must also be there afterwards.
    return kv::plat::FileExists(path) ? "" : "no image at " + path;
}

std::string InstallPersonalisedImage(const kv::sim::SimProcess& sim) {
    if (std::string e = EnsurePersonalisedImage(); !e.empty()) return e;
    std::string bytes;
    if (!kv::plat::ReadWholeFile(PersonalisedImagePath(), bytes, 1u << 24))
        return "cannot read the image";
    if (!kv::plat::ReplaceFileAtomic(sim.imagePath(kPersonalisedSerial), bytes))
        return "cannot copy the image";
    return "";
}

}  // namespace kv::testdata
