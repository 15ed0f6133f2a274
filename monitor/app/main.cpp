// smd-host: the site-monitoring host. Loads device plug-ins, polls
// their controllers over serial lines or TCP gateways, and keeps the cache,
// the history and the signal states. Usage in monitor/README.md.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "monitor/app/host_app.h"
#include "monitor/base/time_text.h"
#include "monitor/device/driver_output.h"
#include "monitor/device/plugin_output.h"

namespace {

constexpr const char* kUsage =
    "usage: smd-host --config FILE [--json] [--rounds N] [--seconds S] [--check-config]\n"
    "                [--plugin-output]\n"
    "  --config FILE    the host configuration (JSON)\n"
    "  --json           one JSON object per line on standard output\n"
    "  --rounds N       stop once every device has completed N polling rounds\n"
    "  --seconds S      stop after S seconds; with --rounds, give up then (exit 5);\n"
    "                   --rounds alone gives up after 60 s + 3 poll intervals per round\n"
    "  --check-config   load the plug-ins, make and initialise the devices, and exit\n"
    "                   without opening a line or the database\n"
    "  --plugin-output  every line the plug-ins print (by default, with --json aside,\n"
    "                   a count per device and text, once a minute)\n"
    "exit status: 0 done, 1 bad configuration or plug-in, 2 bad arguments,\n"
    "             3 database cannot be opened or another host holds it,\n"
    "             5 time limit before --rounds were done\n";

enum Exit { kOk = 0, kBadInput = 1, kUsageError = 2, kDatabase = 3, kTimeLimit = 5 };

// Every line for people goes out here, with the time (UTC) and whose it is.
void say_as(const char* who, const std::string& line) {
    const std::string now = monitor::TimeText::utc_at(std::time(nullptr));
    std::fprintf(stderr, "%s %s: %s\n", now.c_str(), who, line.c_str());
}

void say(const std::string& line) {
    say_as("smd-host", line);
}

[[noreturn]] void usage_error(const std::string& why) {
    say(why);
    std::fputs(kUsage, stderr);
    std::exit(kUsageError);
}

unsigned count_argument(const char* text, const char* option) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || n == 0 || n > 1000000000UL)
        usage_error(std::string(option) + " needs a whole number from 1");
    return static_cast<unsigned>(n);
}

monitor::RunOptions parse_options(int argc, char** argv) {
    monitor::RunOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--config" && has_value) {
            options.config_path = argv[++i];
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--rounds" && has_value) {
            options.rounds = count_argument(argv[++i], "--rounds");
        } else if (arg == "--seconds" && has_value) {
            options.seconds = count_argument(argv[++i], "--seconds");
        } else if (arg == "--check-config") {
            options.check_only = true;
        } else if (arg == "--plugin-output") {
            options.plugin_output = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(kOk);
        } else {
            usage_error("unknown or incomplete argument " + arg);
        }
    }
    if (options.config_path.empty()) usage_error("--config is required");
    return options;
}

int fail(int code, const std::exception& e) {
    say(e.what());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const monitor::RunOptions options = parse_options(argc, argv);
    // --json is read by programs, which keep every line as before.
    monitor::PluginOutput plugin_lines(options.plugin_output || options.json,
                                       [](const std::string& line) { say_as("plug-in", line); });
    monitor::DriverOutput driver_lines(
        [&](const std::string& device, const std::string& line) { plugin_lines.line(device, line); });
    try {
        const monitor::HostConfig config = monitor::load_config(options.config_path);
        monitor::HostApp app(config, options, say);
        if (options.check_only) {
            if (app.disabled_count() != 0) {
                say(options.config_path + ": " + std::to_string(app.disabled_count()) +
                    " devices could not be made or initialised");
                return kBadInput;
            }
            std::printf("%s: valid; %zu devices made and initialised, %zu lines\n",
                        options.config_path.c_str(), app.device_count(), app.line_count());
            return kOk;
        }
        app.run();
        if (app.timed_out()) return kTimeLimit;
    } catch (const monitor::DatabaseError& e) {
        return fail(kDatabase, e);
    } catch (const monitor::ConfigError& e) {
        return fail(kBadInput, e);
    } catch (const monitor::PluginError& e) {
        return fail(kBadInput, e);
    } catch (const std::exception& e) {
        return fail(kBadInput, e);
    }
    return kOk;
}
