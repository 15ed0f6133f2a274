// Round completion and cache restore of the generic record device.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "tests/framework/test_device.h"

namespace {

using Strings = std::vector<std::string>;
using boost::posix_time::second_clock;

// Runs a device round against a recording controller and checks what the round sends, in which
// order, and what it leaves behind. The device's own hooks log into the same call list as the
// controller, so one list shows the interleaving of both. A round can be started directly by
// RoundDone or by a LoadFromCache of the right length, and both must stamp the record before it is
// sent.
struct RoundDoneTest : testing::Test {
    // Must stay above device: members are initialised in declaration order, and device is built
    // from this pointer.
    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
    SmallDevice device{controller};

    std::string round() {
        testing::internal::CaptureStdout();
        device.RoundDone();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(RoundDoneTest, ConstructionDefaults) {
    // Looks at the raw bytes rather than the fields, so all 17 bytes of the packed record are
    // covered.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&device.data());
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(Small_Data_t), [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(device.mode(), 1);
    EXPECT_TRUE(device.alarm_ids().empty());
    EXPECT_TRUE(device.signal_names().empty());
    EXPECT_EQ(device.dataReady, 0);
}

TEST_F(RoundDoneTest, RunsItsStepsInOrderAndStampsTheRecord) {
    // "missing" has no entry in aoValues, so only "a" and "b" produce a report check followed by a
    // threshold check.
    device.aoKeys = {"a", "missing", "b"};
    device.aoValues = {{"a", 1.5F}, {"b", -2.0F}};
    device.batchRules.resize(2);
    device.record().value = 0x1234;

    // The clock has whole-second resolution, so the stamp is bracketed by two readings instead of
    // being compared with one.
    const auto before = second_clock::local_time();
    EXPECT_EQ(round(), "rvSize is 2\n");
    const auto after = second_clock::local_time();

    // Reset comes after SendSP, so the record is published before the driver clears anything. A
    // send through the override would show up here as "overridden SendSP".
    EXPECT_EQ(controller->ops(),
              (Strings{"SendSP", "Reset", "RunCheckThreshold", "CheckAOReport", "CheckThreshold",
                       "CheckAOReport", "CheckThreshold", "DoBatchCheckThreshold",
                       "SaveDeviceHistory"}));
    EXPECT_EQ(device.dataReady, 1);
    EXPECT_EQ(device.roundFlag, 1);
    EXPECT_TRUE(device.lastUpdate >= before && device.lastUpdate <= after);
    const ttime stamp = get_ttime(device.lastUpdate);
    EXPECT_EQ(std::memcmp(device.record().update_time, stamp.data(), 7), 0);

    const auto sent = controller->of("SendSP").at(0);
    // 77 is the last template argument of SmallDevice.
    EXPECT_EQ(sent.level, 77);
    EXPECT_FALSE(sent.flag);
    ASSERT_EQ(sent.bytes.size(), sizeof(Small_Data_t));
    EXPECT_EQ(std::memcmp(sent.bytes.data(), &device.data(), sizeof(Small_Data_t)), 0);
    // History must get the very bytes that were sent, including the time stamp.
    EXPECT_EQ(controller->of("SaveDeviceHistory").at(0).bytes, sent.bytes);

    const auto thresholds = controller->of("CheckThreshold");
    // Comparing addresses proves that the value is passed by reference into the map and not as a
    // copy.
    EXPECT_EQ(thresholds[0].value_ref, &device.aoValues.at("a")) << "the map's own entry";
    EXPECT_EQ(thresholds[0].key, "a");
    EXPECT_EQ(thresholds[0].name, "");
    EXPECT_EQ(thresholds[0].value, 1.5F);
    EXPECT_EQ(thresholds[0].level, 1);
    EXPECT_EQ(thresholds[1].key, "b");
    EXPECT_EQ(controller->of("DoBatchCheckThreshold").at(0).number, 2);
    EXPECT_EQ(device.aoValues.count("missing"), 0U) << "the lookup must not insert";
    // The two rules were counted by the batch check above and are cleared by the end of the round,
    // so they do not carry over into the next one.
    EXPECT_TRUE(device.batchRules.empty());
}

TEST_F(RoundDoneTest, EmptyRoundStillRunsTheBatchCheck) {
    EXPECT_EQ(round(), "rvSize is 0\n");
    EXPECT_TRUE(controller->of("CheckAOReport").empty());
    EXPECT_TRUE(controller->of("CheckThreshold").empty());
    ASSERT_EQ(controller->of("DoBatchCheckThreshold").size(), 1U);
    EXPECT_EQ(controller->of("DoBatchCheckThreshold")[0].number, 0);
}

// The first row has no source set and must end at 0 despite the stale 1; each other row turns on
// one source, which alone is enough to raise the flag.
TEST_F(RoundDoneTest, ReportFlagIsRecomputedFromNothing) {
    struct Case {
        bool driver, ao, batch, expected;
    } cases[] = {
        {false, false, false, false}, {true, false, false, true},
        {false, true, false, true},   {false, false, true, true},
    };
    device.aoKeys = {"a"};
    device.aoValues = {{"a", 1.0F}};
    for (const Case& c : cases) {
        device.reportFlag = 1;  // a stale flag from an earlier round does not count
        device.report_from_driver = c.driver;
        controller->ao_report = c.ao;
        controller->batch_report = c.batch;
        round();
        EXPECT_EQ(device.reportFlag, c.expected ? 1 : 0);
    }
}

TEST_F(RoundDoneTest, RoundsInOneSecondCarryTheSameStamp) {
    // Retry across a second boundary rather than assume where in the second we are.
    for (int attempt = 0; attempt < 3; ++attempt) {
        round();
        const auto first = device.lastUpdate;
        // A copy is needed because the next round writes its stamp into the same record.
        Small_Data_t stamp_one = device.record();
        round();
        // The two rounds fell into different seconds, so this attempt proves nothing and another
        // is made.
        if (device.lastUpdate != first) continue;
        EXPECT_EQ(std::memcmp(stamp_one.update_time, device.record().update_time, 7), 0);
        return;
    }
    FAIL() << "clock kept crossing seconds";
}

TEST_F(RoundDoneTest, HostExceptionStopsTheRoundWithEarlierStepsDone) {
    class Throwing : public RecordingController {
        // Fails in the middle of the round: sending is already done, while saving history and
        // clearing the rules are still to come.
        bool CheckBatch(const SMDVDevice&, const std::vector<rule_value>&) override {
            throw std::runtime_error("host failure");
        }
    };
    auto failing = std::make_shared<Throwing>();
    SmallDevice d(failing);
    d.batchRules.resize(1);
    testing::internal::CaptureStdout();
    EXPECT_THROW(d.RoundDone(), std::runtime_error);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.dataReady, 1);
    EXPECT_EQ(failing->of("SendSP").size(), 1U);
    EXPECT_TRUE(failing->of("SaveDeviceHistory").empty());
    // The rule is still there, since the list is cleared only after the batch check has returned.
    EXPECT_EQ(d.batchRules.size(), 1U);
}

TEST_F(RoundDoneTest, LoadFromCacheRefusesAnyOtherLength) {
    // One byte longer than the record, so that the length of 18 tried below still lies inside the
    // buffer.
    std::vector<unsigned char> bytes(sizeof(Small_Data_t) + 1, 0xAB);
    // The record is 17 bytes. 16 and 18 are its neighbours, and -17 would pass if the sign were
    // lost.
    for (int length : {0, 16, 18, -1, -17}) {
        EXPECT_EQ(device.LoadFromCache(bytes.data(), length), 0) << length;
    }
    EXPECT_EQ(device.LoadFromCache(std::string(16, 'x')), 0);
    EXPECT_EQ(device.dataReady, 0);
    EXPECT_EQ(device.record().value, 0);
    // A refused load must not start a round, so neither the controller nor the driver hooks are
    // called.
    EXPECT_TRUE(controller->calls.empty());
}

TEST_F(RoundDoneTest, LoadFromCacheTakesEveryByteAndCompletesARound) {
    Small_Data_t cached{};
    cached.data_id = 99;
    cached.value = 0xBEEF;
    cached.level = 3.25F;
    std::memset(cached.update_time, 0x55, 7);
    // Differs from the cached 99, so the check below can tell which id survives.
    device.set_data_id(5);

    testing::internal::CaptureStdout();
    EXPECT_EQ(device.LoadFromCache(reinterpret_cast<const unsigned char*>(&cached), sizeof cached), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\n");

    EXPECT_EQ(device.dataReady, 1);
    EXPECT_EQ(device.record().data_id, 99U) << "the cached data id wins";
    EXPECT_EQ(device.record().value, 0xBEEF);
    // The 0x55 bytes from the cache are replaced, because the round stamps the record with the
    // current time.
    const ttime stamp = get_ttime(device.lastUpdate);
    EXPECT_EQ(std::memcmp(device.record().update_time, stamp.data(), 7), 0);
    const auto sent = controller->of("SendSP");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].level, 77);
    EXPECT_FALSE(sent[0].flag);
    ASSERT_EQ(sent[0].bytes.size(), sizeof cached);
    EXPECT_EQ(std::memcmp(sent[0].bytes.data(), &device.data(), sizeof cached), 0);
    // The first 10 bytes are data_id, value and level (4 + 2 + 4). The 7 after them are the update
    // time and differ from the cache.
    EXPECT_EQ(std::memcmp(sent[0].bytes.data(), &cached, 10), 0) << "the cached values go out";
    EXPECT_EQ(controller->of("SaveDeviceHistory").size(), 1U);
}

}  // namespace
