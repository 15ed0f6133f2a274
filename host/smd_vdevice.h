/*
 * Layer between the abstract device interface and the serial devices. It combines overridable
 * input and output hooks, fixed services that reach the host through controller(), and public
 * state that a driver and the host both use during a round. Init has to supply the controller
 * before the services can have any effect.
 */
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host_api.h"
#include "host/rule_value.h"
#include "host/vdevice_interface.h"

// A device with published records, history and signals. Its services forward
// to the SMDController handed over by Init; without one they do nothing and
// report failure (false, or -1 where the result is a count).
class HOST_API SMDVDevice : public VDeviceInterface {
public:
    SMDVDevice();
    ~SMDVDevice() override;

    int DeviceIoControl(int code, const void* in, int in_length, void* out, int out_length,
                        int& returned) override;
    int InitV(SMDVDevice* parent, unsigned int data_id, const Json::Value& config) override;
    bool IsSupportDevice(const std::string& type) const override;

    // The defaults describe a device without children: an empty pointer for any id, and an empty
    // list.
    virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int) { return {}; }
    virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() { return {}; }
    virtual int SendSP(int type_id, const unsigned char* data, unsigned int length, bool immediate);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual float Get_SP_Value(unsigned int, const std::string& key);

    // This and the four checks below are not virtual, so they take no slot in the virtual table
    // and a driver cannot replace them.
    bool SaveDeviceHistory(const unsigned char* data, unsigned int length);
    bool CheckThresholdBool(int level, const std::string& key, const std::string& code,
                            const std::string& name, const std::string& text, bool value,
                            unsigned short number);
    // Pass a variable that outlives the round, such as a member: the controller receives this very
    // reference.
    bool CheckThreshold(const std::string& key, const std::string& name, const float& value,
                        int kind);
    bool CheckAOReport(const std::string& key, float value);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);

    // Round state, shared with the host.
    unsigned char dataReady = 0;
    // Default-constructed as not_a_date_time, which get_ttime turns into seven zero bytes.
    boost::posix_time::ptime lastUpdate;
    unsigned short roundFlag = 0;
    unsigned char reportFlag = 0;
    std::vector<rule_value> batchRules;
    std::vector<std::string> aoKeys;
    std::map<std::string, float> aoValues;
    std::map<std::string, float> alarmValues;
    std::map<std::string, int> alarmLevels;

protected:
    // Empty before Init and after the controller is destroyed, so test the result on each use and
    // do not keep it in a member.
    std::shared_ptr<SMDController> controller() const { return controller_.lock(); }
    // Weak, so that a device neither extends the controller's life nor forms an ownership cycle
    // with it.
    std::weak_ptr<SMDController> controller_;
};
