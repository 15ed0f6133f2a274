// Loads the built varnok.so the way a host does and runs a round through it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <json/value.h>
#include <memory>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"
#include "tests/driver/varnok_fixture.h"
#include "tests/support/recording_controller.h"
#include "tests/support/rtu_frames.h"

namespace {

// Opens the built plug-in, gets its providers through the exported get_providers symbol and takes
// one created device through a full polling round. The replies are hand-built frames, and a
// recording controller keeps what the device publishes. The Library object must be declared before
// the providers and devices: locals are destroyed in reverse order, and the destructors of those
// objects run code inside the shared object, so dlclose has to come last.
struct Library {
    void* handle = dlopen(VARNOK_SO, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
};

void deliver(SMDSPDevice& device, std::vector<unsigned char> frame) {
    device.process(frame.data(), static_cast<unsigned int>(frame.size()));
}

TEST(PluginLoad, ProvidesIndependentVarnokDevices) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto get_providers = reinterpret_cast<get_providers_fn>(dlsym(lib.handle, "get_providers"));
    ASSERT_NE(get_providers, nullptr) << dlerror();

    ProviderList first = get_providers();
    ProviderList second = get_providers();
    ASSERT_EQ(first.size(), 1U);
    ASSERT_EQ(second.size(), 1U);
    EXPECT_NE(first[0].get(), second[0].get());
    // The cast also shows that the test and the plug-in agree on the provider's type information
    // across the library boundary.
    auto* provider = dynamic_cast<SMDSPDeviceProvider*>(first[0].get());
    ASSERT_NE(provider, nullptr);

    std::unique_ptr<SMDSPDevice> a(provider->create());
    std::unique_ptr<SMDSPDevice> b(provider->create());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a.get(), b.get());
    EXPECT_EQ(a->DeviceType(), "varnok");
    EXPECT_EQ(b->baudRate, 9600);

    auto controller = std::make_shared<RecordingController>();
    Json::Value config(Json::objectValue);
    config["address"] = 5;
    EXPECT_EQ(a->Init(controller, 1001, config), 0);

    // A whole round through the RTU master, one alarm, as the line delivers it.
    a->RefreshStatus();
    // The block starts at register 7, so the index is the register number minus 7. Register 57 is
    // element 50, and its 245 tenths become 24.5.
    Registers measurements(74, 0);
    measurements[0] = 230;          // register 7
    measurements[57 - 7] = 245;     // battery 24.5 V
    // The order matters: a Modbus read reply carries no register address, so the device can match
    // it only to the step it is waiting for.
    deliver(*a, reply_frame(5, measurements));
    deliver(*a, reply_frame(5, {2}));
    deliver(*a, reply_frame(5, Registers(13, 0)));
    deliver(*a, reply_frame(5, {1}));
    deliver(*a, reply_frame(5, alarm_block("!SD overspeed")));

    ASSERT_EQ(controller->of("SendSP").size(), 1U);
    const auto published = controller->of("SendSP")[0];
    EXPECT_EQ(published.level, 5076);
    // Checked before the copy, which reads sizeof record bytes from this buffer.
    ASSERT_EQ(published.bytes.size(), 915U);
    Varnok_Data_t record;
    std::memcpy(&record, published.bytes.data(), sizeof record);
    EXPECT_EQ(record.data_id, 1001U);
    EXPECT_EQ(record.l1_n, 230);
    EXPECT_EQ(record.battery_voltage, 24.5F);
    EXPECT_EQ(record.alarm_count, 1);
    EXPECT_STREQ(record.alarm_list[0], "!SD overspeed");
    EXPECT_EQ(controller->of("SaveDeviceHistory").size(), 1U);
    EXPECT_EQ(a->Get_Value(0, "l1_n"), 230.0F);

    EXPECT_EQ(b->DataId(), 0U) << "the second device is untouched";
    EXPECT_THROW(b->Get_Value(0, "l1_n"), std::out_of_range);
    // Both go through the virtual destructor as the unique_ptrs release them.
}

}  // namespace
