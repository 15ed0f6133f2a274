// Warnings that point at a site integrator's likely mistake, once each, and
// the run limits and checks that keep scripts from hanging.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <functional>

#include "tests/e2e/e2e_rig.h"
#include "tests/support/files.h"
#include "tests/support/json_reading.h"

namespace {

using namespace std::chrono_literals;

// Runs the host as a child process on configurations edited as JSON, and judges it by exit code,
// exact standard error text and whether a database file appears. Both tests parse the
// configuration the rig writes, change a few members, save it as host.json and start SMD_HOST on
// that path. The child's output goes to files in the rig, which are read once wait() has given an
// exit status.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after the last match began, so overlapping matches count
    // too: "aa" is found twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct HintCase {
    const char* what;
    std::function<void(Json::Value&)> change;
    std::vector<std::string> args;
    int exit_code;
    std::string warning;  // on standard error, exactly once
};

TEST(HintsE2e, EachLikelyMistakeIsNamedOnce) {
    const HintCase cases[] = {
        {"a wrong slave address; --rounds gives up at its time limit",
         [](Json::Value& c) { c["devices"][0]["address"] = 5; },
         {"--rounds", "1", "--seconds", "4"},
         5,
         "smd-host: device \"genset\": no reply from address 5 on cable: check the address, "
         "the wiring and the line settings 9600 8N1"},
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A rig per case keeps one case's configuration and output out of the next one's counts.
        e2e::Rig rig;
        rig.start_simulator(e2e::scenario_path("steady.json"));
        e2e::HostSettings settings;
        settings.poll_ms = 200;
        // Four seconds leave room for several 300 ms timeouts, so a single warning shows that it
        // is not repeated at each missed reply.
        settings.timeout_ms = 300;
        Json::Value config = test_support::json_file(rig.write_config(settings));
        c.change(config);
        const std::string path =
            rig.write_file("host.json", Json::writeString(Json::StreamWriterBuilder(), config));
        std::vector<std::string> argv{SMD_HOST, "--config", path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test_support::ChildProcess host(argv, rig.file("host.out"), rig.file("host.err"));
        const auto status = host.wait(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.exit_code);
        const std::string errors = test_support::slurp(rig.file("host.err"));
        // The added newline makes the warning end its line, so a longer message with the same
        // start is not counted.
        EXPECT_EQ(occurrences(errors, c.warning + "\n"), 1U) << errors;
    }
}

TEST(HintsE2e, CheckConfigOpensNeitherLinesNorTheDatabase) {
    e2e::Rig rig;
    Json::Value config = test_support::json_file(rig.write_config({}));
    // Nothing exists at this path, so an attempt to open the line would show in the exit code or
    // on standard error.
    config["lines"][0]["port"] = rig.file("no-such-port");
    const std::string path =
        rig.write_file("host.json", Json::writeString(Json::StreamWriterBuilder(), config));
    test_support::ChildProcess host({SMD_HOST, "--config", path, "--check-config"},
                                    rig.file("host.out"), rig.file("host.err"));
    const auto status = host.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(test_support::slurp(rig.file("host.out")),
              path + ": valid; 1 devices made and initialised, 1 lines\n");
    EXPECT_EQ(test_support::slurp(rig.file("host.err")), "");
    struct stat st;
    EXPECT_NE(stat(rig.database().c_str(), &st), 0) << "the database was opened";

    // A device that cannot be initialised fails the check.
    config["devices"][0]["plugin"] = FAULT_PLUGIN_SO;
    config["devices"][0]["settings"]["fault"]["throw_in"] = "Init";
    // Overwrites the same path, which the second run reads again; the missing port is still in it.
    rig.write_file("host.json", Json::writeString(Json::StreamWriterBuilder(), config));
    test_support::ChildProcess failing({SMD_HOST, "--config", path, "--check-config"},
                                       rig.file("host.out"), rig.file("host.err"));
    const auto failed = failing.wait(10s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, 1);
    EXPECT_NE(test_support::slurp(rig.file("host.err")).find("Init threw: injected fault in Init"),
              std::string::npos);
}

}  // namespace
