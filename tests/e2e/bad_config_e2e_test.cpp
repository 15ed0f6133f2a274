// A host that cannot start says why in one line naming the culprit, exits
// with the documented status and leaves no database behind. Lines are not
// among the causes: a port that cannot be opened stays down alone while the
// host runs (see the fault tests).
#include <gtest/gtest.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <functional>

#include "tests/e2e/e2e_rig.h"
#include "tests/support/files.h"
#include "tests/support/host_lines.h"
#include "tests/support/json_reading.h"

namespace {

using namespace std::chrono_literals;

// True for anything stat can reach, a folder as well as a file.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Works through two tables. Rows of `exact` must match the whole output, both with --check-config
// and on a plain start; rows of `cases` run a plain start and need a single line that contains the
// culprit. Each row spoils its own copy of one good configuration, so mistakes do not add up from
// row to row.
TEST(BadConfigE2e, RefusesWithOneLineNamingTheCulpritAndWritesNothing) {
    // No simulator is started, because every host run here has to end before it polls.
    e2e::Rig rig;
    // Written with the default settings and read back, this is the valid base that the rows spoil.
    const Json::Value good = test_support::json_file(rig.write_config({}));
    // The parent folder does not exist, so SQLite cannot create the file there.
    const std::string missing_dir_db = rig.file("no-such-dir/history.db");

    // The exit status tells the causes apart: 1 for a configuration or plug-in that cannot be
    // used, 3 for a database that cannot be opened.
    const struct {
        const char* what;
        int exit_code;
        std::function<std::string(Json::Value&)> spoil;  // returns the name the error must carry
    } cases[] = {
        {"not JSON", 1,
         [&](Json::Value&) { return rig.write_file("host.json", "{\"database\": "); }},
        {"missing plug-in", 1,
         [&](Json::Value& c) {
             // The assignment yields the stored value, so the path put into the configuration is
             // also the text looked for in the error.
             return (c["devices"][0]["plugin"] = rig.file("absent.so")).asString();
         }},
        {"plug-in without get_providers", 1,
         [&](Json::Value& c) { return (c["devices"][0]["plugin"] = SMDHOST_SO).asString(); }},
        {"data id used twice", 1,
         [&](Json::Value& c) {
             // The twin is a full copy and thus shares the data_id. It gets a name of its own so
             // that the id is the only clash with the first device, and the error must point at
             // the second entry, devices[1].
             Json::Value twin = c["devices"][0];
             twin["name"] = "twin";
             c["devices"].append(twin);
             return std::string("devices[1]: data_id used twice");
         }},
        // A plug-in asking for a speed or framing no port can be set to; it
        // used to crash the host on a division by zero.
        {"line speed 0", 1,
         [&](Json::Value& c) {
             // This plug-in takes its line speed and framing from settings.fault, which lets a row
             // ask for values the real driver would not.
             c["devices"][0]["plugin"] = FAULT_PLUGIN_SO;
             c["devices"][0]["settings"]["fault"]["baud"] = 0;
             return std::string("device \"genset\": line speed 0 cannot be set");
         }},
        {"line speed -1", 1,
         [&](Json::Value& c) {
             c["devices"][0]["plugin"] = FAULT_PLUGIN_SO;
             c["devices"][0]["settings"]["fault"]["baud"] = -1;
             return std::string("line speed -1 cannot be set");
         }},
        {"unknown framing", 1,
         [&](Json::Value& c) {
             c["devices"][0]["plugin"] = FAULT_PLUGIN_SO;
             c["devices"][0]["settings"]["fault"]["serial_setting"] = 9;
             return std::string("serial setting 9 is not");
         }},
        {"database that cannot be opened", 3,
         [&](Json::Value& c) { return (c["database"] = missing_dir_db).asString(); }},
        // A plug-in path is read from the configuration's folder, not searched for.
        {"relative plug-in path", 1,
         [&](Json::Value& c) {
             // host.json lies in the rig's folder, so the relative path must appear in the error
             // joined to that folder.
             c["devices"][0]["plugin"] = "plugins/varnok.so";
             return rig.file("plugins/varnok.so") + ": cannot be loaded";
         }},
    };
    // Mistakes in the file, each reported as "TIME smd-host: FILE: WHERE: WHAT",
    // exactly, by --check-config and by the start alike. A setting the
    // plug-in never reads is a warning: the check passes, the host would run.
    const struct {
        // Rows that name only these first members expect exit status 1 from host.json.
        const char* what;
        std::function<void(Json::Value&)> spoil;
        // The part of the line after "FILE: ", starting with the place of the mistake.
        const char* message;
        const char* file = "host.json";  // given to --config, in the rig's folder
        int exit_code = 1;
    } exact[] = {
        // Keys of the plug-in: learned from it, not from a list in the host.
        {"unknown show key", [](Json::Value& c) { c["devices"][0]["show"].append("battery_volts"); },
         R"(devices[0]: show: unknown key "battery_volts" (did you mean "battery_voltage"?))"},
        {"a signal key shown", [](Json::Value& c) { c["devices"][0]["show"].append("ZET40_battery"); },
         R"(devices[0]: show: unknown key "ZET40_battery" (did you mean "battery_voltage"? )"
         R"("ZET40_battery" is the signal that checks it))"},
        {"unknown units key",
         [](Json::Value& c) {
             // Showing rpm first leaves the misspelt label as the only mistake; a label for a key
             // that is not shown is an error of its own, tested in the next row.
             c["devices"][0]["show"].append("rpm");
             c["devices"][0]["units"]["rmp"] = "1/min";
         },
         R"(devices[0]: units: unknown key "rmp" (did you mean "rpm"?))"},
        {"units of a key not shown", [](Json::Value& c) { c["devices"][0]["units"]["rpm"] = "1/min"; },
         R"(devices[0]: units: "rpm" is not in "show": units label shown values only)"},
        {"threshold on a value key",
         [](Json::Value& c) {
             // Copies the valid limits, so the entry is well formed and only its key is wrong. The
             // rows for a misspelt key and for rpm do the same.
             c["devices"][0]["thresholds"]["battery_voltage"] = c["devices"][0]["thresholds"]["ZET40_battery"];
         },
         "devices[0]: thresholds: `battery_voltage` has no threshold of its own; its signal is "
         "`ZET40_battery`"},
        {"unknown threshold key",
         [](Json::Value& c) {
             c["devices"][0]["thresholds"]["ZET40_batery"] = c["devices"][0]["thresholds"]["ZET40_battery"];
         },
         R"(devices[0]: thresholds: unknown key "ZET40_batery" (did you mean "ZET40_battery"?))"},
        {"threshold on a key nothing is near",
         [](Json::Value& c) {
             c["devices"][0]["thresholds"]["rpm"] = c["devices"][0]["thresholds"]["ZET40_battery"];
         },
         R"(devices[0]: thresholds: unknown key "rpm": the device checks thresholds on "ZET40_battery" only)"},
        {"ignored driver setting", [](Json::Value& c) { c["devices"][0]["settings"]["baudRate"] = 19200; },
         R"(devices[0]: settings: "baudRate" is not read by the plug-in and is ignored )"
         R"((the device sets its line speed and framing itself))",
         "host.json", 0},
        {"ignored nested setting",
         [](Json::Value& c) { c["devices"][0]["settings"]["appSetting"]["bmode"] = "3"; },
         R"(devices[0]: settings.appSetting: "bmode" is not read by the plug-in and is ignored)",
         "host.json", 0},
        {"token instead of token_file", [](Json::Value& c) { c["http"]["token"] = "secret"; },
         R"(http: unknown key "token" (did you mean "token_file"? the token is read from a file))"},
        {"threshold min and max",
         [](Json::Value& c) { c["devices"][0]["thresholds"]["ZET40_battery"]["min"] = 1; },
         R"(devices[0]: thresholds.ZET40_battery: unknown key "min" (did you mean "low"? )"
         R"(a threshold is "low" and "high"))"},
        {"address as text", [](Json::Value& c) { c["devices"][0]["address"] = "1"; },
         R"(devices[0]: "address" must be a whole number from 1 to 247)"},
        {"unknown top-level key", [](Json::Value& c) { c["databse"] = "x.db"; },
         R"(top level: unknown key "databse" (did you mean "database"?))"},
        {"unknown line key", [](Json::Value& c) { c["lines"][0]["timeout"] = 5; },
         R"(lines[0]: unknown key "timeout" (did you mean "timeout_ms"?))"},
        {"unknown device key", [](Json::Value& c) { c["devices"][0]["adress"] = 2; },
         R"(devices[0]: unknown key "adress" (did you mean "address"?))"},
        {"unknown threshold key",
         [](Json::Value& c) { c["devices"][0]["thresholds"]["ZET40_battery"]["hi"] = 1; },
         R"(devices[0]: thresholds.ZET40_battery: unknown key "hi" (did you mean "high"?))"},
        {"wrong type", [](Json::Value& c) { c["devices"][0]["poll_ms"] = "fast"; },
         R"(devices[0]: "poll_ms" must be a whole number from 1 to 4294967295)"},
        {"out of range", [](Json::Value& c) { c["devices"][0]["address"] = 300; },
         R"(devices[0]: "address" must be a whole number from 1 to 247)"},
        {"bad settings.address",
         [](Json::Value& c) { c["devices"][0]["settings"]["address"] = "abc"; },
         R"(devices[0]: "settings.address" must be a whole number from 1 to 247)"},
        // Read as a file it would be "not valid JSON" at line 1.
        {"a folder given as the file",
         [&](Json::Value&) { ASSERT_EQ(mkdir(rig.file("conf.d").c_str(), 0700), 0); },
         "cannot be read: it is a folder", "conf.d"},
    };
    const std::string path = rig.file("host.json");
    // The spoiling function runs once per row, outside the loop over the modes. The row that
    // creates a folder depends on this, since a second mkdir of the same name would fail.
    for (const auto& c : exact) {
        Json::Value config = good;
        c.spoil(config);
        rig.write_file("host.json", Json::writeString(Json::StreamWriterBuilder(), config));
        // Usually the file just written. For the folder row it is conf.d, while host.json beside
        // it stays valid.
        const std::string given = rig.file(c.file);
        for (const char* mode : {"--check-config", ""}) {
            SCOPED_TRACE(std::string(c.what) + " " + mode);
            // These rows only cause a warning, so a plain start would not end by itself and the
            // wait would run out.
            if (c.exit_code == 0 && *mode == '\0') continue;  // it would start polling
            // The shell joins stderr to stdout, so one file holds everything the host says. $2 is
            // left unquoted on purpose: an empty mode then vanishes and does not reach the host as
            // an empty argument. exec puts the host in the shell's place, so the status waited for
            // is the host's own.
            test_support::ChildProcess host(
                {"sh", "-c", "exec \"$0\" --config \"$1\" $2 2>&1", SMD_HOST, given, mode},
                rig.file("errors.out"));
            const auto status = host.wait(10s);
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(*status, c.exit_code);
            std::vector<std::string> lines = test_support::file_lines(rig.file("errors.out"));
            // Stops here on empty output, because the next line reads the first element.
            ASSERT_FALSE(lines.empty());
            // Only the message line carries a time; the summary after a passed check has none.
            lines[0] = test_support::without_time(lines[0]);
            // For the misspelt "databse" this gives: smd-host: FILE: top level: unknown key
            // "databse" (did you mean "database"?), with FILE as the path given.
            std::vector<std::string> wanted{"smd-host: " + given + ": " + c.message};
            // A passed check adds a summary after the warning. Its counts come from write_config,
            // which sets up one device on one line.
            if (c.exit_code == 0)
                wanted.push_back(given + ": valid; 1 devices made and initialised, 1 lines");
            // Comparing whole lists makes an additional line a failure too.
            EXPECT_EQ(lines, wanted);
            EXPECT_FALSE(exists(rig.database())) << "a database was written";
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value config = good;
        // Must run before the file is written, since it edits the configuration as well as naming
        // the culprit.
        const std::string culprit = c.spoil(config);
        // The "not JSON" row has already written its broken text to host.json; writing the
        // configuration now would replace it with a valid file.
        if (std::string(c.what) != "not JSON") {
            rig.write_file("host.json", Json::writeString(Json::StreamWriterBuilder(), config));
        }
        // The host's stderr joins its stdout in the output file.
        test_support::ChildProcess host(
            {"sh", "-c", "exec \"$0\" --config \"$1\" 2>&1", SMD_HOST, path},
            rig.file("errors.out"));
        const auto status = host.wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.exit_code);
        const auto lines = test_support::file_lines(rig.file("errors.out"));
        // One line is part of the promise, and the check below needs that line to exist.
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines[0].find(culprit == "{\"database\": " ? path : culprit), std::string::npos)
            << lines[0];
        EXPECT_FALSE(exists(rig.database())) << "a database was written";
        // The row with the missing folder points the host at this path instead of the rig's
        // database, so both are checked.
        EXPECT_FALSE(exists(missing_dir_db));
    }
}

// Covers no arguments at all, a round count of zero and an unknown option. Status 2 sets a bad
// command line apart from a bad configuration, which gives 1.
TEST(BadConfigE2e, BadArgumentsExitWithStatus2) {
    // The first element spells out its type because the loop's list takes its element type from
    // it; the bare braces after it have none of their own.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--rounds", "0", "--config", "x.json"}, {"--bogus"}}) {
        std::vector<std::string> argv{SMD_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        e2e::Rig rig;
        // Started without a shell, so the host gets exactly these arguments, or none in the first
        // row.
        test_support::ChildProcess host(argv, rig.file("errors.out"));
        const auto status = host.wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 2);
    }
}

}  // namespace
