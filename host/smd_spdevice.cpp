/*
 * Default behaviour of a device on a serial line: Init stores what the device needs and then
 * applies its settings, sending goes through the controller, and the polling hooks are neutral
 * until a driver overrides them.
 */
#include "host/smd_spdevice.h"

#include "host/smd_controller.h"

SMDSPDevice::SMDSPDevice() = default;
SMDSPDevice::~SMDSPDevice() = default;

void SMDSPDevice::Reset() {}

int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                      const Json::Value& config) {
    // Stored before InitSetting runs, so an override can already use the controller and dataId.
    controller_ = std::move(controller);
    dataId = data_id;
    return InitSetting(config);
}

int SMDSPDevice::RefreshStatus() { return 1; }
int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }
bool SMDSPDevice::IsProcessing() { return false; }
bool SMDSPDevice::IsStalled() { return false; }

int SMDSPDevice::SendData(const unsigned char* bytes, unsigned int length) {
    const auto c = controller();
    return c ? c->WriteLine(*this, bytes, length) : -1;
}

// The parity argument has no effect here; an override has to apply it.
int SMDSPDevice::SendParityData(const unsigned char* bytes, unsigned int length, EnumParity) {
    return SendData(bytes, length);
}

int SMDSPDevice::OpenPort() { return 0; }
int SMDSPDevice::ClosePort() { return 0; }
