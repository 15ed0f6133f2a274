// fault_plugin.so: the real Varnok driver with exceptions injected where a
// host calls into plug-in code, so that a host's guard can be tried end to end.
#include <json/value.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "drivers/varnok/varnok.h"
#include "host/provider.h"

namespace {

constexpr const char* kEnvironment = "FAULT_PLUGIN_THROW";
const char* const kPlaces[] = {"Init", "RefreshStatus", "process_payload", "Get_Value",
                               "LoadFromCache"};
const char* const kKeys[] = {"throw_in", "after", "baud", "serial_setting"};

[[noreturn]] void refuse(const std::string& what) {
    throw std::invalid_argument("fault_plugin: \"fault\" setting: " + what);
}

template <std::size_t N>
bool is_one_of(const std::string& name, const char* const (&names)[N]) {
    for (const char* n : names) {
        if (name == n) return true;
    }
    return false;
}

[[noreturn]] void inject(const std::string& place) {
    throw std::runtime_error("injected fault in " + place);
}

// True when the environment asks for a throw at `place`; any value other than
// the two places is refused, so that a misspelt one cannot pass unnoticed.
bool environment_asks(const char* place) {
    const char* value = std::getenv(kEnvironment);
    if (value == nullptr || *value == '\0') return false;
    const std::string wanted = value;
    if (wanted != "get_providers" && wanted != "create") {
        throw std::invalid_argument(std::string("fault_plugin: ") + kEnvironment + "=" + wanted +
                                    ": expected get_providers or create");
    }
    return wanted == place;
}

// The driver with a fault plan taken from the "fault" object of its settings.
// Every place counts its calls from the device's creation; the plan's place
// throws on call after + 1 only, later calls reach the driver again.
class FaultyVarnok : public Varnok {
public:
    using Varnok::LoadFromCache;

    // The destructor stays the driver's: the host's root class declares it
    // noexcept, which an override cannot loosen, so a throw there could only
    // end the process.

    int InitSetting(const Json::Value& config) override {
        if (config.isMember("fault")) read_plan(config["fault"]);
        enter("Init");
        if (baud_) baudRate = *baud_;
        if (serial_) serialSetting = *serial_;
        // The driver reads only the keys it knows, so "fault" goes on with the rest.
        return Varnok::InitSetting(config);
    }

    int RefreshStatus() override {
        enter("RefreshStatus");
        return Varnok::RefreshStatus();
    }

    int process_payload(SPModbus::tab_type kind, unsigned int count) override {
        enter("process_payload");
        return Varnok::process_payload(kind, count);
    }

    float Get_Value(unsigned int index, const std::string& key) const override {
        enter("Get_Value");
        return Varnok::Get_Value(index, key);
    }

    int LoadFromCache(const unsigned char* bytes, int length) override {
        enter("LoadFromCache");
        return Varnok::LoadFromCache(bytes, length);
    }

private:
    void enter(const std::string& place) const {
        const unsigned call = ++calls_[place];
        if (place == throw_in_ && call == after_ + 1) inject(place);
    }

    // Checks the whole object before taking any of it.
    void read_plan(const Json::Value& fault) {
        if (!fault.isObject()) refuse("not an object");
        for (const std::string& key : fault.getMemberNames()) {
            if (!is_one_of(key, kKeys)) refuse("unknown key \"" + key + "\"");
        }
        const Json::Value& place = fault["throw_in"];
        if (!place.isNull() && !place.isString()) refuse("\"throw_in\" is not a text");
        const std::string name = place.asString();
        if (name == "destructor") refuse("\"destructor\" cannot throw: it is noexcept");
        if (!place.isNull() && !is_one_of(name, kPlaces)) refuse("unknown place \"" + name + "\"");
        const Json::Value& after = fault["after"];
        if (!after.isNull() && !after.isUInt()) refuse("\"after\" is not a whole number");
        const Json::Value& baud = fault["baud"];
        if (!baud.isNull() && !baud.isInt()) refuse("\"baud\" is not an integer");
        const Json::Value& serial = fault["serial_setting"];
        if (!serial.isNull() && !(serial.isUInt() && serial.asUInt() <= 255)) {
            refuse("\"serial_setting\" is not a byte");
        }

        throw_in_ = name;
        after_ = after.isNull() ? 0 : after.asUInt();
        baud_.reset();
        if (!baud.isNull()) baud_ = baud.asInt();
        serial_.reset();
        if (!serial.isNull()) serial_ = static_cast<unsigned char>(serial.asUInt());
    }

    std::string throw_in_;
    unsigned after_ = 0;
    std::optional<int> baud_;
    std::optional<unsigned char> serial_;
    // Get_Value is const for the host, yet counts its calls.
    mutable std::map<std::string, unsigned> calls_;
};

class FaultProvider : public SMDSPDeviceProvider {
public:
    SMDSPDevice* create() const override {
        if (environment_asks("create")) inject("create");
        return new FaultyVarnok();
    }
};

}  // namespace

// A C++ value across a C name, as varnok.so's entry returns it (clang's
// warning about that is off for this target).
extern "C" __attribute__((visibility("default"))) ProviderList get_providers() {
    if (environment_asks("get_providers")) inject("get_providers");
    return {std::make_shared<FaultProvider>()};
}
