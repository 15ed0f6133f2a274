#include <memory>

#include "drivers/varnok/varnok.h"
#include "host/provider.h"

namespace {

class VarnokProvider : public SMDSPDeviceProvider {
public:
    ~VarnokProvider() override = default;
    SMDSPDevice* create() const override { return new Varnok(); }
};

}  // namespace

// Returns a C++ value across a C name: the host is built with the same
// compiler and library, as it shares the framework's classes anyway.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) ProviderList get_providers() {
    ProviderList providers;
    providers.push_back(std::make_shared<VarnokProvider>());
    return providers;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
