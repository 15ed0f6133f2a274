/*
 * Settles the serial format of a line from what its devices' plug-ins ask for.
 * check_serial_settings judges one device alone, and common_format then requires the working
 * devices of a line to agree, since they share one port setting.
 */
#include "monitor/app/line_checks.h"

#include <optional>
#include <set>

#include "host/smd_spdevice.h"

namespace monitor {
namespace {

// The speeds a serial port can be set to (the system's fixed rates).
bool settable_baud(int baud) {
    static const std::set<int> rates = {
        50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
        2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
        576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    return rates.count(baud) != 0;
}

}  // namespace

void check_serial_settings(const SMDSPDevice& device, const std::string& who) {
    // Zero and negative speeds are not in the table either, so a device that passes here can have
    // its baudRate cast to unsigned in common_format without changing value.
    if (!settable_baud(device.baudRate))
        throw ConfigError(who + "line speed " + std::to_string(device.baudRate) + " cannot be set");
    if (device.serialSetting < 1 || device.serialSetting > 3)
        throw ConfigError(who + "serial setting " + std::to_string(device.serialSetting) +
                          " is not 1 (8N1), 2 (8E1) or 3 (8O1)");
}

SerialFormat common_format(const LineConfig& line, const std::list<DeviceSlot>& slots,
                           const std::string& config_path) {
    std::optional<SerialFormat> format;
    for (const DeviceSlot& slot : slots) {
        // Skipped before slot.device is dereferenced, so a disabled device has no say in the
        // format.
        if (slot.config.line != line.name || slot.disabled) continue;
        const SerialFormat wanted{static_cast<unsigned>(slot.device->baudRate),
                                  slot.device->serialSetting};
        if (format && (format->baud != wanted.baud || format->setting != wanted.setting)) {
            throw ConfigError(config_path + ": line \"" + line.name +
                              "\": its devices need different serial settings");
        }
        format = wanted;
    }
    // With no working device on the line there is nothing to agree on, and a default SerialFormat
    // is returned instead of an error.
    return format.value_or(SerialFormat{});
}

}  // namespace monitor
