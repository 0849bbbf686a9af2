// The device library's reading of the dialog helper's answers while a
// signing confirmation runs (the line reader and the answer words), the
// bytes fed in pieces whose sizes the input's first byte picks.
// Invariants: every line is at most the reader's bound and holds no line
// feed; a line is an answer only when it is exactly one of the three words.
#include <string>

#include "common/dialog_protocol.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = (data[0] & 31) + 1;
    kv::dlgproto::LineReader lines(64);
    std::string line;
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        lines.Feed(reinterpret_cast<const char*>(data) + at, n);
        while (lines.Next(&line)) {
            FUZZ_CHECK(line.size() <= 64);
            FUZZ_CHECK(line.find('\n') == std::string::npos);
            kv::dlgproto::ConfirmAnswer a;
            if (kv::dlgproto::ParseConfirmAnswer(line, &a))
                FUZZ_CHECK(kv::dlgproto::ConfirmAnswerLine(a) == line + "\n");
        }
    }
    return 0;
}
