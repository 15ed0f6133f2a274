#pragma once

#include "host/host_api.h"
#include "host/smd_vdevice.h"

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

// A device polled over a serial line. Bytes go out through the controller's
// line; received bytes come back through process().
class HOST_API SMDSPDevice : public SMDVDevice {
public:
    SMDSPDevice();
    ~SMDSPDevice() override;

    void Reset() override;
    // Stores the controller and data id, then applies the settings through
    // the table and returns that result.
    int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
             const Json::Value& config) override;

    virtual int RefreshStatus();
    virtual int process(unsigned char* bytes, unsigned int length);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* bytes, unsigned int length);
    virtual int SendParityData(const unsigned char* bytes, unsigned int length, EnumParity parity);
    virtual int OpenPort();
    virtual int ClosePort();

    int pollStep = 0;
    int baudRate = 9600;
    // Line framing: 1 = 8 data bits, no parity, 1 stop bit; 2 = 8E1; 3 = 8O1.
    unsigned char serialSetting = 1;
};
