// The plug-ins' lines as people get them: every line with --plugin-output,
// otherwise a count per device and text at most once a minute, on the host's
// clock, which the test moves.
#include "monitor/device/plugin_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor {
namespace {

using namespace std::chrono_literals;

class PluginOutputTest : public testing::Test {
protected:
    void SetUp() override { HostClock::use_manual_time(); }
    void TearDown() override { HostClock::use_real_time(); }

    MessageSink collect() {
        return [this](const std::string& line) { said.push_back(line); };
    }

    std::vector<std::string> said;
};

// Two devices polled every 5 s; the second times out every third round.
void one_minute_of_rounds(PluginOutput& out) {
    for (int second = 0; second < 60; second += 5) {
        out.line("genset-1", "rvSize is 0");
        out.line("genset-2", "rvSize is 0");
        if (second % 15 == 0) out.line("genset-2", "SPModbus get error");
        HostClock::advance(5s);
    }
}

TEST_F(PluginOutputTest, AMinuteOfRoundsGivesOneLinePerDevice) {
    {
        PluginOutput out(false, collect());
        one_minute_of_rounds(out);
        EXPECT_TRUE(said.empty()) << "a summary came before the minute was over";
        out.line("genset-1", "rvSize is 0");  // the next minute's first round
        EXPECT_EQ(said, (std::vector<std::string>{
                            R"(device "genset-1": "rvSize is 0" 13 times in 60 s )"
                            R"((every line: --plugin-output))",
                            R"(device "genset-2": "SPModbus get error" 4 times, )"
                            R"("rvSize is 0" 12 times in 60 s (every line: --plugin-output))"}));
        said.clear();
        out.line("", "loaded");
        HostClock::advance(20s);
    }
    // What is left when the host stops is said then, not lost.
    EXPECT_EQ(said, (std::vector<std::string>{
                        R"(outside a device: "loaded" once in 20 s (every line: --plugin-output))"}));
}

TEST_F(PluginOutputTest, EveryLineIsShownAsItComesWhenAsked) {
    PluginOutput out(true, collect());
    one_minute_of_rounds(out);
    out.line("", "loaded");
    ASSERT_EQ(said.size(), 12U + 12U + 4U + 1U);
    EXPECT_EQ(said[0], "device \"genset-1\": rvSize is 0");
    EXPECT_EQ(said[2], "device \"genset-2\": SPModbus get error");
    EXPECT_EQ(said.back(), "outside a device: loaded");
}

}  // namespace
}  // namespace monitor
