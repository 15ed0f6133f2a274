#include "tests/e2e/expected_record.h"

#include <cstddef>
#include <cstring>

#include "drivers/varnok/register_map.h"
#include "simulator/field_encoding.h"
#include "simulator/register_image.h"
#include "simulator/round_stamp.h"
#include "simulator/scenario.h"

std::vector<unsigned char> expected_record(const std::string& scenario_file) {
    const Scenario scenario = load_scenario(scenario_file);
    RegisterImage image;
    apply_layer(scenario.layers.at(0), image);

    std::vector<unsigned char> record(sizeof(Varnok_Data_t), 0);
    for (const RegisterField& f : kRegisterMap) {
        decode_field(f, image.from(kPollBlocks[f.step - 1].start), record.data());
    }
    const unsigned count = record[offsetof(Varnok_Data_t, alarm_count)];
    for (unsigned n = 0; n < count && n < kAlarmSlots; ++n) {
        // The registers' memory image: low byte first, as the controller packs text.
        std::memcpy(record.data() + offsetof(Varnok_Data_t, alarm_list) + n * kAlarmSlotSize,
                    image.from(alarm_entry_register(n)), kAlarmTextSize);
    }
    return record;
}

std::vector<unsigned> round_stamps(const std::vector<unsigned char>& record) {
    std::vector<unsigned> stamps;
    for (const std::string_view name : kStampedFields) {
        stamps.push_back(
            static_cast<unsigned>(field_number(*find_field_name(name), record.data())));
    }
    // Alarm texts are the registers' memory image, so the register reads back
    // from its two bytes in host order.
    std::uint16_t in_text = 0;
    std::memcpy(&in_text,
                record.data() + offsetof(Varnok_Data_t, alarm_list) +
                    kStampedAlarmEntry * kAlarmSlotSize + 2 * kStampedAlarmRegister,
                sizeof in_text);
    stamps.push_back(in_text);
    return stamps;
}
