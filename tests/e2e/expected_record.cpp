/*
 * Turns a hand-written hex listing into the bytes of a full device record, and pulls the round
 * numbers out of a record the host published. Loading is strict: each data line states its own
 * offset, which is checked against the bytes gathered so far, and a mismatch throws with path and
 * line number. Neither function keeps state between calls, so tests may use them in any order.
 */
#include "tests/e2e/expected_record.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "drivers/varnok/register_map.h"
#include "simulator/field_encoding.h"
#include "simulator/round_stamp.h"

namespace {

unsigned hex_digit(char c, const std::string& where) {
    // tolower is undefined for negative values, hence the cast through unsigned char first.
    const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= '0' && lower <= '9') return static_cast<unsigned>(lower - '0');
    if (lower >= 'a' && lower <= 'f') return static_cast<unsigned>(lower - 'a' + 10);
    throw std::runtime_error(where + ": '" + std::string(1, c) + "' is not a hex digit");
}

// records/NAME.hex for the scenario NAME.json.
std::string expected_record_file(const std::string& scenario_file) {
    return std::string(E2E_RECORDS) + "/" + std::filesystem::path(scenario_file).stem().string() +
           ".hex";
}

}  // namespace

std::vector<unsigned char> expected_record(const std::string& scenario_file) {
    const std::string path = expected_record_file(scenario_file);
    std::ifstream in(path);
    if (!in) throw std::runtime_error("no literal record for " + scenario_file + ": " + path);
    std::vector<unsigned char> record;
    unsigned number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before blank lines are skipped, so errors name the real line in the file.
        ++number;
        const std::string where = path + ":" + std::to_string(number);
        // Without a '#', find gives npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::size_t offset = 0;
        std::string name;
        std::string bytes;
        if (!(fields >> offset)) continue;  // blank or comment
        if (!(fields >> name >> bytes))
            throw std::runtime_error(where + ": expected OFFSET FIELD BYTES");
        // Rejects gaps and overlaps alike: after 6 bytes, the next line must say offset 6.
        if (offset != record.size())
            throw std::runtime_error(where + ": " + name + " at " + std::to_string(offset) +
                                     ", but the bytes before it end at " +
                                     std::to_string(record.size()));
        // An even count keeps bytes[i + 1] below inside the string.
        if (bytes.size() % 2 != 0) throw std::runtime_error(where + ": odd count of hex digits");
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            // High digit first: "3f" gives 16 * 3 + 15 = 63.
            record.push_back(static_cast<unsigned char>(16 * hex_digit(bytes[i], where) +
                                                        hex_digit(bytes[i + 1], where)));
        }
    }
    if (record.size() != kUpdateTime)
        throw std::runtime_error(path + ": " + std::to_string(record.size()) +
                                 " bytes, the record has " + std::to_string(kUpdateTime) +
                                 " before update_time");
    // Zero-fills from update_time to the end, giving the size of a published record.
    record.resize(sizeof(Varnok_Data_t), 0);
    return record;
}

// Reads at fixed offsets without checking the size, so the caller must pass a full record.
std::vector<unsigned> round_stamps(const std::vector<unsigned char>& record) {
    std::vector<unsigned> stamps;
    for (const std::string_view name : kStampedFields) {
        stamps.push_back(
            static_cast<unsigned>(field_number(*find_field_name(name), record.data())));
    }
    // Alarm texts are the registers' memory image, so the register reads back
    // from its two bytes in host order.
    std::uint16_t in_text = 0;
    // Each register takes two bytes, hence the factor 2; memcpy needs no alignment.
    std::memcpy(&in_text,
                record.data() + offsetof(Varnok_Data_t, alarm_list) +
                    kStampedAlarmEntry * kAlarmSlotSize + 2 * kStampedAlarmRegister,
                sizeof in_text);
    stamps.push_back(in_text);
    return stamps;
}
