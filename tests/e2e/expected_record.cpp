#include "tests/e2e/expected_record.h"

#include <cstddef>
#include <cstring>

#include "drivers/varnok/register_map.h"
#include "simulator/register_image.h"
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
