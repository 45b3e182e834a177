// The status and usage files' reader over arbitrary bytes: it must stop at
// the first record that does not check out, never read past the input, and
// hand back only records that encode to exactly their bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "job/RecordFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Half the inputs get a valid header, so the records themselves are reached.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 1)) bytes = RecordFile::header(7) + bytes.substr(1);
    std::map<int, RecordFile::Record> live;
    size_t end = 0;
    if (!RecordFile::parse(bytes, 7, live, end)) return 0;
    if (end > bytes.size()) abort();
    for (const auto& kv : live) {
        if (kv.second.payload.size() > RecordFile::MaxPayload) abort();
        if (bytes.find(RecordFile::encode(kv.second)) == std::string::npos) abort();
    }
    return 0;
}
