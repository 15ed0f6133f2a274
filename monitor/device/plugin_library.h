#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

class SMDSPDevice;
class SMDSPDeviceProvider;
class Provider;

namespace monitor {

// A plug-in file that cannot be used at all: a configuration mistake.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One loaded plug-in file and its serial-device provider. The library stays
// loaded for the object's life, so every device it made must go first.
class PluginLibrary {
public:
    // Loads with RTLD_NOW: a plug-in that needs symbols the host lacks fails
    // here (PluginError), not in the middle of a round. A get_providers that
    // throws or offers no serial device leaves the library unusable.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    const std::string& path() const { return path_; }
    // Why no device can be made from this file; empty when one can.
    const std::string& failure() const { return failure_; }
    // A new device owned by the caller, deleted through its virtual
    // destructor. Whatever the provider throws passes on.
    std::unique_ptr<SMDSPDevice> create() const;

private:
    std::string path_;
    void* handle_ = nullptr;
    std::string failure_;
    std::shared_ptr<Provider> provider_;
    const SMDSPDeviceProvider* serial_provider_ = nullptr;
};

// Each plug-in file is loaded once, however many devices use it.
class PluginSet {
public:
    const PluginLibrary& load(const std::string& path);

private:
    std::map<std::string, std::unique_ptr<PluginLibrary>> libraries_;
};

}  // namespace monitor
