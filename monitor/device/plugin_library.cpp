/*
 * Loads a plug-in with dlopen, calls its get_providers entry and keeps the first provider that
 * makes serial devices; PluginSet holds one such library per path. A file that cannot be loaded or
 * lacks the entry throws, while a get_providers that throws or offers nothing suitable only fills
 * failure_. Callers must therefore find failure() empty before calling create(), which uses
 * serial_provider_ unchecked.
 */
#include "monitor/device/plugin_library.h"

#include <dlfcn.h>

#include "host/smd_spdevice.h"
#include "host/provider.h"

namespace monitor {

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw PluginError(path + ": cannot be loaded: " + dlerror());
    dlerror();
    void* entry = dlsym(handle_, "get_providers");
    if (entry == nullptr) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        dlclose(handle_);
        throw PluginError(path + ": has no get_providers entry");
    }
    // dlsym hands out data pointers; POSIX guarantees the function conversion.
    get_providers_fn get_providers = nullptr;
    static_assert(sizeof get_providers == sizeof entry, "function and data pointers differ");
    __builtin_memcpy(&get_providers, &entry, sizeof entry);

    try {
        for (const std::shared_ptr<Provider>& p : get_providers()) {
            if (const auto* serial = dynamic_cast<const SMDSPDeviceProvider*>(p.get())) {
                provider_ = p;
                serial_provider_ = serial;
                return;
            }
        }
        failure_ = "provides no serial device";
    } catch (const std::exception& e) {
        failure_ = std::string("get_providers threw: ") + e.what();
    } catch (...) {
        failure_ = "get_providers threw an exception of unknown type";
    }
}

PluginLibrary::~PluginLibrary() {
    // The provider's code lives in the library, so it must be released before dlclose unmaps it.
    provider_.reset();
    dlclose(handle_);
}

std::unique_ptr<SMDSPDevice> PluginLibrary::create() const {
    std::unique_ptr<SMDSPDevice> device(serial_provider_->create());
    if (!device) throw std::runtime_error("the provider made no device");
    return device;
}

const PluginLibrary& PluginSet::load(const std::string& path) {
    auto& slot = libraries_[path];
    // If loading throws, the empty slot stays and the next call tries the path again.
    if (!slot) slot = std::make_unique<PluginLibrary>(path);
    return *slot;
}

}  // namespace monitor
