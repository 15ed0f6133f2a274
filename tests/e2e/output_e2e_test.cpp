// What people and programs read from a running host: the plug-in's lines
// counted or shown whole, the text view with units, and --json's objects as
// they always were.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "tests/e2e/e2e_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/host_lines.h"
#include "tests/support/json_reading.h"

namespace {

using namespace std::chrono_literals;

// The lines that hold `part`.
std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.find(part) != std::string::npos; });
    return out;
}

// The time is taken off because it differs from run to run; what is left can be compared for
// equality with kEveryLine.
std::vector<std::string> plugin_lines(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : test_support::file_lines(path)) {
        if (test_support::from_plugin(line)) out.push_back(test_support::without_time(line));
    }
    return out;
}

// Passed to the host as --rounds and used for the expected counts. The summary text "3 times"
// below spells the number out, so the two must change together.
constexpr unsigned kRounds = 3;
const std::string kEveryLine = R"(plug-in: device "genset": rvSize is 0)";

// One run of the host: the arguments added to the common command line, and a check for each of its
// two output streams.
struct OutputCase {
    const char* what;
    std::vector<std::string> args;
    // The plug-in's lines on standard error, the time taken off.
    std::function<void(const std::vector<std::string>&)> check_plugin_lines;
    // Gets standard output unfiltered, so each check picks out the round lines itself.
    std::function<void(const std::vector<std::string>&)> check_stdout;
};

// Each case has its own rig, simulator and host. The output files are read only after the host has
// exited, so the summary it writes on stopping is already there.
TEST(OutputE2e, PlugInLinesAreCountedOrShownWholeAndStandardOutputIsTheHostsView) {
    const OutputCase cases[] = {
        {"summarised: one line for the device when it stops",
         {},
         [](const std::vector<std::string>& lines) {
             // Stops this check before lines[0] is read from an empty vector. It returns from the
             // lambda only: the test goes on to the standard output check.
             ASSERT_EQ(lines.size(), 1U);
             // rfind with position 0 matches only at the start of the line; whatever follows "in "
             // is left open.
             EXPECT_EQ(lines[0].rfind(R"(plug-in: device "genset": "rvSize is 0" 3 times in )", 0), 0U)
                 << lines[0];
         },
         [](const std::vector<std::string>& out) {
             const std::vector<std::string> rounds = with(out, " completed | ");
             ASSERT_EQ(rounds.size(), kRounds);
             for (const std::string& line : rounds)
                 EXPECT_NE(line.find(" | battery_voltage=27.4 V | alarms: alarmList_sd (停机) "
                                     "zet40_0 (油机启动) | "),
                           std::string::npos)
                     << line;
         }},
        {"--plugin-output: every line",
         {"--plugin-output"},
         [](const std::vector<std::string>& lines) {
             // Comparing whole vectors checks number and text at once: a fourth line, a missing
             // one or a changed word fails.
             EXPECT_EQ(lines, std::vector<std::string>(kRounds, kEveryLine));
         },
         [](const std::vector<std::string>& out) {
             EXPECT_EQ(with(out, " completed | ").size(), kRounds);
         }},
        // Programs reading --json keep every plug-in line, and the objects'
        // members are those they always were.
        {"--json",
         {"--json"},
         [](const std::vector<std::string>& lines) {
             EXPECT_EQ(lines, std::vector<std::string>(kRounds, kEveryLine));
         },
         [](const std::vector<std::string>& out) {
             // The search text has no space after the colon, so it relies on the host writing
             // compact JSON.
             const std::vector<std::string> rounds = with(out, R"("type":"round")");
             ASSERT_EQ(rounds.size(), kRounds);
             // getMemberNames returns the keys sorted, so this list must stay in alphabetical
             // order. An added member fails the comparison just as a lost one does.
             const std::vector<std::string> members{
                 "age_s",  "alarms", "data_id", "device",  "line", "outcome",
                 "record", "refused", "stats",  "time",    "type", "values"};
             for (const std::string& line : rounds) {
                 const Json::Value round = test_support::json_value(line);
                 EXPECT_EQ(round.getMemberNames(), members) << line;
                 EXPECT_EQ(round["type"], "round");
                 // 27.4 has no exact binary form. Read as a float it rounds to the same value as
                 // 27.4F, whereas a double would differ.
                 EXPECT_EQ(round["values"]["battery_voltage"].asFloat(), 27.4F);
             }
         }},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Rig rig;
        rig.start_simulator(e2e::scenario_path("steady.json"));
        e2e::HostSettings settings;
        settings.show = {"battery_voltage"};
        // Gives the text view its "27.4 V"; the --json case runs with the same unit and still
        // expects a plain number.
        settings.device_extra["units"]["battery_voltage"] = "V";
        std::vector<std::string> argv{SMD_HOST, "--config", rig.write_config(settings), "--rounds",
                                      std::to_string(kRounds)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test_support::ChildProcess host(argv, rig.file("host.out"), rig.file("host.err"));
        // The host ends by itself after its rounds; the limit keeps a hung one from blocking the
        // test. With no exit status in time, the assertion below ends the whole test, later cases
        // included.
        const auto status = host.wait(30s);
        ASSERT_TRUE(status.has_value());
        ASSERT_EQ(*status, 0) << test_support::slurp(rig.file("host.err"));
        c.check_plugin_lines(plugin_lines(rig.file("host.err")));
        c.check_stdout(test_support::file_lines(rig.file("host.out")));
        // The host's own lines carry their time.
        for (const std::string& line : test_support::file_lines(rig.file("host.err")))
            EXPECT_NE(test_support::without_time(line), line);
    }
}

}  // namespace
