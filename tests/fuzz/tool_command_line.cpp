// The tool's command line: whoever starts the program chooses it. The input
// is split at NUL bytes into arguments. Invariants: the joined argument
// starts with no blank; a switch is recognised only for a whole known word.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tool/ui/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"Kalvio_DIzoRido"};
    std::string cur;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    args.push_back(cur);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    const std::string joined =
        kv::tool::ui::JoinArguments(static_cast<int>(argv.size()), argv.data());
    FUZZ_CHECK(joined.empty() || joined[0] != ' ');
    const kv::tool::ui::Switch s = kv::tool::ui::ParseArgument(joined);
    if (s != kv::tool::ui::Switch::None) FUZZ_CHECK(joined.size() >= 2 && joined.size() <= 7);
    return 0;
}
