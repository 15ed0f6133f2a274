#pragma once

#include <memory>
#include <vector>

#include "host/host_api.h"

class SMDSPDevice;

// What a plug-in hands the host: providers, each making device objects. The
// host and the plug-in must agree on these types, hence default visibility.
class HOST_API Provider {
public:
    virtual ~Provider() = default;
};

class HOST_API SMDSPDeviceProvider : public Provider {
public:
    ~SMDSPDeviceProvider() override = default;
    // The caller owns the device and deletes it through its virtual destructor.
    virtual SMDSPDevice* create() const = 0;
};

using ProviderList = std::vector<std::shared_ptr<Provider>>;
// The entry the host looks up by this plain name.
extern "C" {
using get_providers_fn = ProviderList (*)();
}
