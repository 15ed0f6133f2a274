/*
 * Base behaviour of a device that publishes through the host. Each forwarding service locks the
 * weak controller pointer, passes the device itself along so the controller knows who calls, and
 * returns the controller's answer. The remaining operations are placeholders that report failure
 * or a neutral value until a driver overrides them.
 */
#include "host/smd_vdevice.h"

#include "host/smd_controller.h"

SMDVDevice::SMDVDevice() = default;
SMDVDevice::~SMDVDevice() = default;

int SMDVDevice::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
    // Cleared even on refusal, so the caller never reads a stale length.
    returned = 0;
    return -1;
}

// Parent and settings are ignored here, and no controller is stored, so the forwarding services
// keep failing until Init has run.
int SMDVDevice::InitV(SMDVDevice*, unsigned int data_id, const Json::Value&) {
    dataId = data_id;
    return 0;
}

bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == deviceType; }

int SMDVDevice::SendSP(int type_id, const unsigned char* data, unsigned int length,
                       bool immediate) {
    // The local shared pointer keeps the controller alive until the call returns.
    const auto c = controller();
    return c ? c->Publish(*this, type_id, data, length, immediate) : -1;
}

int SMDVDevice::SendDelayData(int) { return -1; }
int SMDVDevice::SendDoData(int, char) { return -1; }
int SMDVDevice::ReadDi(int) { return -1; }
float SMDVDevice::ReadAi(int) { return 0.0F; }

float SMDVDevice::Get_SP_Value(unsigned int id, const std::string& key) {
    // The id is passed on unchecked; unless a driver overrides Get_Value, this throws
    // std::out_of_range.
    return Get_Value(id, key);
}

bool SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
    const auto c = controller();
    return c && c->SaveHistory(*this, data, length);
}

bool SMDVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& code,
                                    const std::string& name, const std::string& text, bool value,
                                    unsigned short number) {
    const auto c = controller();
    return c && c->CheckSignal(*this, level, key, code, name, text, value, number);
}

bool SMDVDevice::CheckThreshold(const std::string& key, const std::string& name,
                                const float& value, int kind) {
    const auto c = controller();
    // The reference goes through uncopied, so the controller sees the caller's own variable, not a
    // snapshot.
    return c && c->CheckAnalogue(*this, key, name, value, kind);
}

bool SMDVDevice::CheckAOReport(const std::string& key, float value) {
    const auto c = controller();
    return c && c->CheckAOReport(*this, key, value);
}

bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    const auto c = controller();
    return c && c->CheckBatch(*this, rules);
}
