// The service's reading of a relay request record (a client of the relay
// group writes it). Invariants: every payload, path and APDU the readers hand
// out lies inside the record, within its bounds.
#include <cstring>
#include <string>

#include "common/relay_record.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The service copies the whole mapping; the fuzz bytes are its start.
    uint8_t rec[kRelayMappingSize] = {};
    const size_t n = size < sizeof rec ? size : sizeof rec;
    std::memcpy(rec, data, n);
    // Both the whole mapping and a record cut short.
    for (size_t recSize : {sizeof rec, n}) {
        RelayRequest req = RelayRecord_ReadRequest(rec, recSize);
        if (!req.lengthOk) {
            FUZZ_CHECK(req.payloadLen == 0);
        } else {
            FUZZ_CHECK(req.payload == rec + 8);
            FUZZ_CHECK(req.payloadLen + 8 <= recSize && req.payloadLen <= kRelayMaxRequestPayload);
        }
        std::string path;
        if (RelayRequest_OpenFile(req, &path)) {
            FUZZ_CHECK(req.lengthOk);
            FUZZ_CHECK(path.size() < kRelayMaxPath);  // empty is well-formed: no token has it
            FUZZ_CHECK(path.find('\0') == std::string::npos);
        }
        uint64_t handle = 0;
        const uint8_t* apdu = nullptr;
        uint32_t an = 0;
        if (RelayRequest_SendApdu(req, &handle, &apdu, &an)) {
            FUZZ_CHECK(an >= 1 && an <= kRelayMaxApdu);
            FUZZ_CHECK(apdu >= req.payload && apdu + an <= req.payload + req.payloadLen);
        }
        if (RelayRequest_Handle(req, &handle)) FUZZ_CHECK(req.lengthOk && req.payloadLen >= 8);
    }
    return 0;
}
