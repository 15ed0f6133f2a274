// Default bodies every device carries from the framework's declarations.
#include <gtest/gtest.h>

#include <json/value.h>
#include <stdexcept>
#include <string>

#include "drivers/varnok/varnok.h"
#include "tests/support/recording_controller.h"

namespace {

// A device that keeps the framework's defaults and counts what reaches the
// byte form of LoadFromCache.
class BareDevice : public SPModbus {
public:
    // Notes the length before judging it, so a test can see that the call arrived even when it is
    // refused.
    int LoadFromCache(const unsigned char*, int length) override {
        last_length = length;
        return length == 915 ? 1 : 0;
    }
    void RoundDone() override {}
    int process_payload(tab_type, unsigned int) override { return 1; }
    int last_length = -1;
};

TEST(Skeleton, TextFormOfLoadFromCacheForwardsThroughTheTable) {
    BareDevice device;
    // Called through the base because the override in BareDevice hides the inherited text form by
    // name. The call must still end up in the override.
    VDeviceInterface& root = device;
    // A text made of zero bytes shows that the length comes from the string's size and not from a
    // terminator.
    EXPECT_EQ(root.LoadFromCache(std::string(915, '\0')), 1);
    EXPECT_EQ(device.last_length, 915);
    EXPECT_EQ(root.LoadFromCache(std::string(914, 'x')), 0);
    EXPECT_EQ(device.last_length, 914);
}

TEST(Skeleton, DefaultGetValueRefusesEveryKeyAsNotReady) {
    BareDevice device;
    for (const char* key : {"l1_n", "rpm", "", "anything"}) {
        try {
            // Must throw for each key, the empty one included; a normal return is recorded as a
            // failure.
            device.Get_Value(7, key);
            ADD_FAILURE() << key;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "数据未就绪");
        }
    }
}

TEST(Skeleton, ChildDevicesAreEmptyAndErrorHookWritesItsLine) {
    BareDevice device;
    EXPECT_EQ(device.GetChildVDevice(0), nullptr);
    EXPECT_EQ(device.GetChildVDevice(12345), nullptr);
    EXPECT_TRUE(device.GetAllChildVDevices().empty());

    testing::internal::CaptureStdout();
    // Called twice to show that the line is written on each call and the result stays 0.
    EXPECT_EQ(device.on_error(), 0);
    EXPECT_EQ(device.on_error(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\nSPModbus get error\n");
}

// Without a controller the calls do not throw: the sending ones return -1 and the checks and
// history return false.
TEST(Skeleton, ServicesWithoutControllerReportFailure) {
    BareDevice device;
    const unsigned char byte = 0;
    EXPECT_EQ(device.SendSP(5076, &byte, 1, false), -1);
    EXPECT_FALSE(device.SaveDeviceHistory(&byte, 1));
    EXPECT_FALSE(device.CheckThresholdBool(1, "k", "00000", "n", "t", true, 1));
    const float v = 1.0F;
    EXPECT_FALSE(device.CheckThreshold("k", "n", v, 1));
    EXPECT_FALSE(device.CheckAOReport("k", 1.0F));
    EXPECT_FALSE(device.DoBatchCheckThreshold({}));
    EXPECT_EQ(device.SendData(&byte, 1), -1);
}

TEST(Skeleton, InitHandsOverControllerAndDataIdThenAppliesSettings) {
    auto controller = std::make_shared<RecordingController>();
    Varnok device;
    Json::Value config(Json::objectValue);
    config["address"] = 7;
    EXPECT_EQ(device.Init(controller, 42, config), 0);
    EXPECT_EQ(device.DataId(), 42U);
    EXPECT_EQ(device.slave_address(), 7);
    // The id is in the record straight after Init, before a round has run.
    EXPECT_EQ(device.data().data_id, 42U);
    device.RefreshStatus();
    ASSERT_EQ(controller->frames.size(), 1U);
    // The first byte of a request is the slave address, so the configured 7 has reached the wire.
    EXPECT_EQ(controller->frames[0][0], 7);
}

TEST(Skeleton, TtimeLayout) {
    using namespace boost::posix_time;
    const ptime t(boost::gregorian::date(2026, 12, 15), hours(6) + minutes(38) + seconds(11));
    // The year takes two bytes, low one first: 2026 is 0x07EA, giving EA 07. Month, day, hour,
    // minute and second follow with one byte each.
    const ttime expected{0xEA, 0x07, 12, 15, 6, 38, 11};
    EXPECT_EQ(get_ttime(t), expected);
    // A default ptime is not a date, and it yields seven zero bytes.
    EXPECT_EQ(get_ttime(ptime()), ttime{});
}

}  // namespace
