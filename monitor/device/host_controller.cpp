/*
 * Receives the calls devices make into the host and routes each by the device's address to its
 * DeviceSlot: records and history rows to the round's collector, checks to the signal engine,
 * outgoing bytes to write_line_.
 */
#include "monitor/device/host_controller.h"

#include <stdexcept>

namespace monitor {

DeviceSlot& HostController::slot(const SMDVDevice& device) const {
    const auto it = slots_.find(&device);
    // Callers use the slot unchecked, so a device must be in slots_ before it first calls.
    if (it == slots_.end()) throw std::logic_error("a device the host did not create called it");
    return *it->second;
}

int HostController::Publish(const SMDVDevice& device, int type_id, const unsigned char* data,
                            unsigned int length, bool) {
    // A second publish in a round replaces the first, whereas two SaveHistory calls leave two
    // rows.
    slot(device).controller.publish(type_id, data, length);
    return 0;
}

bool HostController::SaveHistory(const SMDVDevice& device, const unsigned char* data,
                                 unsigned int length) {
    slot(device).controller.save(data, length);
    return true;
}

bool HostController::CheckSignal(const SMDVDevice& device, int level, const std::string& key,
                                 const std::string& code, const std::string& name,
                                 const std::string& text, bool value, unsigned short) {
    slot(device).signals.boolean(key, code, name, text, value, level);
    // False even when value is true: the outcome goes to the signal engine, not back to the
    // device.
    return false;
}

bool HostController::CheckAnalogue(const SMDVDevice& device, const std::string& key,
                                   const std::string& name, const float& value, int) {
    slot(device).signals.analogue(key, name, value);
    return false;
}

// No analogue-change reporting or batch rules are configured on this host.
bool HostController::CheckAOReport(const SMDVDevice&, const std::string&, float) {
    return false;
}
bool HostController::CheckBatch(const SMDVDevice&, const std::vector<rule_value>&) {
    return false;
}

int HostController::WriteLine(const SMDVDevice& device, const unsigned char* data,
                              unsigned int length) {
    return write_line_(slot(device), data, length);
}

}  // namespace monitor
