/*
 * Writes the round number, wrapped so that 65536 becomes 0, into the stamped fields and one alarm
 * register; each name in kStampedFields must exist in kRegisterMap, because the lookup result is
 * dereferenced directly.
 */
#include "simulator/round_stamp.h"

#include "simulator/field_encoding.h"

void stamp_round(RegisterImage& image, unsigned round) {
    const unsigned stamp = round % 65536U;
    for (const std::string_view name : kStampedFields) {
        encode_field(*find_field_name(name), stamp, image);
    }
    image.set(alarm_entry_register(kStampedAlarmEntry) + kStampedAlarmRegister,
              static_cast<std::uint16_t>(stamp));
}
