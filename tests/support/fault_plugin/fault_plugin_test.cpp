// Loads the built fault_plugin.so as a host does: each place throws on the
// call its settings name and on no other.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"
#include "tests/support/rtu_frames.h"

namespace {

// Loads the library anew for each test and looks up its one C entry. The code of the providers,
// the devices and the injected exceptions lives in that library, so none of them may outlast
// TearDown(); the tests keep them as locals, which are gone by then.
class FaultPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW binds every undefined function at once, so a missing symbol fails the load here
        // and not some later call in mid-test.
        handle_ = dlopen(FAULT_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        void* entry = dlsym(handle_, "get_providers");
        ASSERT_NE(entry, nullptr) << dlerror();
        // Copies the pointer's bytes because dlsym returns an object pointer, which C++ does not
        // promise to convert to a function pointer; this needs both kinds to have the same size.
        __builtin_memcpy(&get_providers_, &entry, sizeof entry);
    }
    void TearDown() override {
        // Runs after a failed assertion too, so a fault requested by one test cannot reach the
        // next one in the same process.
        unsetenv("FAULT_PLUGIN_THROW");
        if (handle_ != nullptr) dlclose(handle_);
    }

    ProviderList providers() const { return get_providers_(); }

    // Takes ownership of the raw pointer the provider returns. An empty list throws from at(), and
    // an exception from the provider's create() passes through to the caller.
    static std::unique_ptr<SMDSPDevice> create(const ProviderList& list) {
        const auto* provider = dynamic_cast<const SMDSPDeviceProvider*>(list.at(0).get());
        if (provider == nullptr) throw std::logic_error("no serial-device provider");
        return std::unique_ptr<SMDSPDevice>(provider->create());
    }

private:
    void* handle_ = nullptr;
    get_providers_fn get_providers_ = nullptr;
};

int init(SMDSPDevice& device, const Json::Value& settings) {
    // The empty weak_ptr means that the device has no controller to lock. Exceptions are left to
    // the caller, which the refusal test and injected() depend on.
    return device.Init(std::weak_ptr<SMDController>(), 1001, settings);
}

// The reply to the first request of a round: 74 registers for slave 1, which
// the master hands to process_payload.
void deliver_first_block(SMDSPDevice& device) {
    std::vector<unsigned char> frame = reply_frame(1, std::vector<std::uint16_t>(74, 0));
    device.process(frame.data(), static_cast<unsigned int>(frame.size()));
}

// True when the call threw the injected fault. The driver's own refusals
// (std::out_of_range from Get_Value, a logic_error) are not one.
bool injected(const std::string& place, const std::function<void()>& call) {
    // std::out_of_range is a logic_error, so the first handler does not take it and it counts as a
    // call without a fault. A runtime_error with another text fails the expectation yet still
    // returns true. Other exceptions leave the function and fail the test.
    try {
        call();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "injected fault in " + place);
        return true;
    } catch (const std::out_of_range&) {
    }
    return false;
}

Json::Value parse_json(const std::string& text) {
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        // Quotes the text, so that a bad row in a test's table names itself.
        throw std::invalid_argument(text + ": " + errors);
    }
    return value;
}

// An empty `after` leaves the key out, so the plug-in's own default is tried; that is a different
// case from writing 0. The "fault" object comes into being on its first assignment.
Json::Value fault_settings(const std::string& place, std::optional<unsigned> after) {
    Json::Value settings(Json::objectValue);
    settings["fault"]["throw_in"] = place;
    if (after) settings["fault"]["after"] = *after;
    return settings;
}

TEST_F(FaultPlugin, EachPlaceThrowsOnTheCallAfterItsCount) {
    // Each call here has to enter its place exactly once, since the loop below compares its own
    // count with the plug-in's.
    const struct {
        const char* place;
        std::function<void(SMDSPDevice&, const Json::Value&)> call;
    } places[] = {
        {"Init", [](SMDSPDevice& d, const Json::Value& s) { init(d, s); }},
        {"RefreshStatus", [](SMDSPDevice& d, const Json::Value&) { d.RefreshStatus(); }},
        {"process_payload",
         [](SMDSPDevice& d, const Json::Value&) {
             // The request goes out first, so that the block delivered next has something to
             // answer.
             d.RefreshStatus();
             deliver_first_block(d);
         }},
        {"Get_Value", [](SMDSPDevice& d, const Json::Value&) { d.Get_Value(0, "l1_n"); }},
        {"LoadFromCache",
         [](SMDSPDevice& d, const Json::Value&) { d.LoadFromCache(std::string("short")); }},
    };
    const std::optional<unsigned> kAfters[] = {std::nullopt, 0U, 2U};  // none: the default
    const ProviderList list = providers();
    for (const auto& p : places) {
        for (const std::optional<unsigned> after : kAfters) {
            SCOPED_TRACE(std::string(p.place) + " after " + (after ? std::to_string(*after) : "-"));
            const Json::Value settings = fault_settings(p.place, after);
            // The plug-in counts calls per device, so each case starts from zero with a new one.
            const auto device = create(list);
            // Init is itself the first call of its place.
            if (std::string(p.place) != "Init") {
                // This Init counts under its own name only and leaves the tested place at zero
                // calls.
                ASSERT_EQ(init(*device, settings), 0);
            }
            const unsigned throwing = after.value_or(0) + 1;
            // Goes one call past the fault to show that the driver is reached again. With after =
            // 2, throwing is 3 and n runs from 1 to 4: calls 1 and 2 pass, 3 throws, 4 passes. For
            // Init the plan is read anew on each call, but the counts are kept, so the same sum
            // holds.
            for (unsigned n = 1; n <= throwing + 1; ++n) {
                EXPECT_EQ(injected(p.place, [&] { p.call(*device, settings); }), n == throwing)
                    << "call " << n;
            }
        }
    }
}

TEST_F(FaultPlugin, SetsTheLineFromItsSettingsAndPassesTheRestToTheDriver) {
    // A key left out must leave the line as it was: 9600 baud in the last row, serial setting 1 in
    // the first. The values 0 and -1 show that the plug-in hands on a baud rate without checking
    // its range.
    const struct {
        const char* fault;
        int baud;
        unsigned serial_setting;
    } cases[] = {
        {R"({"baud": 0})", 0, 1},
        {R"({"baud": -1, "serial_setting": 0})", -1, 0},
        {R"({"serial_setting": 7})", 9600, 7},
    };
    const ProviderList list = providers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Json::Value settings(Json::objectValue);
        // Sits beside "fault", not in it, to show that the plug-in passes the whole object to the
        // driver.
        settings["address"] = 7;
        settings["fault"] = parse_json(c.fault);
        const auto device = create(list);
        ASSERT_EQ(init(*device, settings), 0);
        EXPECT_EQ(device->baudRate, c.baud);
        EXPECT_EQ(device->serialSetting, c.serial_setting);
        const auto* master = dynamic_cast<const SPModbus*>(device.get());
        ASSERT_NE(master, nullptr);
        EXPECT_EQ(master->slave_address(), 7) << "the driver took its own setting";
    }
}

TEST_F(FaultPlugin, RefusesAFaultSettingItCannotFollow) {
    // Each row breaks one rule and meets those checked before it: "after" is tried with a valid
    // place, for instance, as the place is checked first. 256 is the first value beyond a byte.
    const struct {
        const char* fault;
        const char* message;
    } cases[] = {
        {R"("Init")", "not an object"},
        {R"({"throw": "Init"})", "unknown key \"throw\""},
        {R"({"throw_in": "Refresh"})", "unknown place \"Refresh\""},
        {R"({"throw_in": "destructor"})", "\"destructor\" cannot throw"},
        {R"({"throw_in": "Init", "after": -1})", "\"after\" is not a whole number"},
        {R"({"baud": "fast"})", "\"baud\" is not an integer"},
        {R"({"serial_setting": 256})", "\"serial_setting\" is not a byte"},
    };
    const ProviderList list = providers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Json::Value settings(Json::objectValue);
        // The first row is a bare JSON string, which the reader's default settings accept as a
        // whole document.
        settings["fault"] = parse_json(c.fault);
        const auto device = create(list);
        try {
            init(*device, settings);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // Looks for a part of the message only, because the plug-in puts its own prefix before
            // it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(FaultPlugin, EnvironmentMakesTheEntryOrTheProviderThrow) {
    // get_providers_throws: the entry throws; otherwise create() does.
    const struct {
        const char* value;
        bool get_providers_throws;
        const char* message;
    } cases[] = {
        {"get_providers", true, "injected fault in get_providers"},
        {"create", false, "injected fault in create"},
        {"destroy", true, "FAULT_PLUGIN_THROW=destroy: expected get_providers or create"},
    };
    // The entry checks the variable before any provider exists, so the unknown value "destroy" is
    // already refused there. With "create" the entry finds a valid value that is not its own and
    // returns normally, and the throw comes from the provider.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The plug-in reads the variable on every call, so setting it after the library was loaded
        // still works.
        setenv("FAULT_PLUGIN_THROW", c.value, 1);
        try {
            const ProviderList list = providers();
            // Reached only when the entry has returned, so it fails for the rows that expect a
            // throw there. The opposite mistake, an entry that throws for "create", shows in the
            // message.
            EXPECT_FALSE(c.get_providers_throws);
            create(list);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    unsetenv("FAULT_PLUGIN_THROW");
    // With the variable gone, the same loaded library has to work again, so no fault sticks.
    EXPECT_NE(create(providers()), nullptr);
}

}  // namespace
