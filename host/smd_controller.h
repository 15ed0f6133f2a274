#pragma once

#include <string>
#include <vector>

#include "host/host_api.h"
#include "host/rule_value.h"

class SMDVDevice;

// The host side a device talks to: publication, history, the signal and
// threshold engine, and the serial line. Each call names the device so that
// one controller can serve many devices.
class HOST_API SMDController {
public:
    virtual ~SMDController();

    virtual int Publish(const SMDVDevice& device, int type_id, const unsigned char* data,
                        unsigned int length, bool immediate) = 0;
    virtual bool SaveHistory(const SMDVDevice& device, const unsigned char* data,
                             unsigned int length) = 0;
    virtual bool CheckSignal(const SMDVDevice& device, int level, const std::string& key,
                             const std::string& code, const std::string& name,
                             const std::string& text, bool value, unsigned short number) = 0;
    // The value is the device's own storage, which later rounds overwrite.
    virtual bool CheckAnalogue(const SMDVDevice& device, const std::string& key,
                               const std::string& name, const float& value, int kind) = 0;
    virtual bool CheckAOReport(const SMDVDevice& device, const std::string& key, float value) = 0;
    virtual bool CheckBatch(const SMDVDevice& device, const std::vector<rule_value>& rules) = 0;
    // Sends bytes on the device's line; returns the count written or -1.
    virtual int WriteLine(const SMDVDevice& device, const unsigned char* data,
                          unsigned int length) = 0;
};
