#pragma once

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/host_api.h"

namespace Json {
class Value;
}
class SMDController;
class SMDVDevice;

// Root of every device the host drives. The order of the virtual operations
// across this class and its descendants is the binary contract with the host;
// tests/vtable_order_test.cpp pins it. Append nothing in between.
class HOST_API VDeviceInterface {
public:
    virtual float Get_Value(unsigned int, const std::string&) const {
        throw std::out_of_range("数据未就绪");
    }
    virtual int LoadFromCache(const std::string& bytes) {
        // A text too long for an int cannot be a record; refuse it before the
        // length is narrowed.
        if (bytes.size() > static_cast<std::string::size_type>(INT_MAX)) return 0;
        return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    }
    virtual int LoadFromCache(const unsigned char* bytes, int length) = 0;
    virtual unsigned int DataId() const { return dataId; }
    virtual const std::string& DeviceType() const { return deviceType; }
    virtual int DeviceIoControl(int code, const void* in, int in_length, void* out,
                                int out_length, int& returned) = 0;
    virtual void RoundDone() = 0;
    virtual bool UseControllerDb() { return useControllerDb != 0; }
    virtual ~VDeviceInterface();
    virtual void Reset() = 0;
    virtual int InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& config) = 0;
    virtual int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                     const Json::Value& config) = 0;
    virtual int InitSetting(const Json::Value& config) = 0;
    virtual bool IsSupportDevice(const std::string& type) const = 0;

protected:
    unsigned int dataId = 0;
    std::string deviceType;
    unsigned char useControllerDb = 0;
};
