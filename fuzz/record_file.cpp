// What the inspector reads with --file: any bytes as a file of records,
// through read_record_file() as the inspector calls it, each record then
// shown as its JSON and CSV outputs show it (record_rendering.h). A file
// that is not whole records is refused naming the file; one that is gives
// every record once, in order, as it is in the file.
//
// Input: the first byte says whether every alarm slot is shown (odd) or
// the alarm count's (even); the rest is the file.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "drivers/varnok/varnok_data.h"
#include "fuzz/record_rendering.h"
#include "fuzz/require.h"

namespace {

std::string path;  // a file of the target's own, written for each input

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/fuzz-record-file-XXXXXX";
    const int fd = mkstemp(pattern);
    require(fd >= 0, "a file of the target's own");
    ::close(fd);
    path = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool all_slots = (data[0] & 1U) != 0;
    FILE* f = std::fopen(path.c_str(), "wb");
    require(f != nullptr && std::fwrite(data + 1, 1, size - 1, f) == size - 1 &&
                std::fclose(f) == 0,
            "the file is written");

    constexpr std::size_t kRecord = sizeof(Varnok_Data_t);
    const std::size_t bytes = size - 1;
    std::size_t next_row = 1;
    try {
        read_record_file(path, [&](const RecordOrigin& origin,
                                   const std::vector<unsigned char>& record) {
            require(origin.row == static_cast<long long>(next_row) && origin.stored_data_id == -1 &&
                        origin.stored_time.empty() && !origin.message,
                    "a file's record is known by its place only");
            const std::uint8_t* in_file = data + 1 + (next_row - 1) * kRecord;
            require(record.size() == kRecord && std::equal(record.begin(), record.end(), in_file),
                    "each record as it is in the file");
            check_record_rendering(origin, record.data(), all_slots);
            ++next_row;
        });
    } catch (const InspectError& e) {
        require(bytes == 0 || bytes % kRecord != 0, "whole records are read");
        require(std::string(e.what()).rfind(path + ": ", 0) == 0, "a refusal names the file");
        return 0;
    }
    require(bytes != 0 && bytes % kRecord == 0, "only whole records are read");
    require(next_row - 1 == bytes / kRecord, "every record once");
    return 0;
}
