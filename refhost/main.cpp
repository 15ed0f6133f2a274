// smd-host: the reference site-monitoring host. Loads device plug-ins, polls
// their controllers over serial lines or TCP gateways, and keeps the cache,
// the history and the signal states. Usage in refhost/README.md.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "refhost/driver_output.h"
#include "refhost/host_app.h"

namespace {

constexpr const char* kUsage =
    "usage: smd-host --config FILE [--json] [--rounds N]\n"
    "  --config FILE  the host configuration (JSON)\n"
    "  --json         one JSON object per line on standard output\n"
    "  --rounds N     stop once every device has completed N polling rounds\n";

// Process exit statuses. kBadInput also covers any std::exception that main catches and that is
// not a DatabaseError.
enum Exit { kOk = 0, kBadInput = 1, kUsageError = 2, kDatabase = 3 };

// Ends the process from within parse_options, before main builds driver_lines or the app, so no
// caller has to handle a failed parse.
[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "smd-host: %s\n%s", why.c_str(), kUsage);
    std::exit(kUsageError);
}

refhost::RunOptions parse_options(int argc, char** argv) {
    refhost::RunOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches no branch that takes one, so it
        // ends in the final else as an incomplete argument.
        const bool has_value = i + 1 < argc;
        if (arg == "--config" && has_value) {
            options.config_path = argv[++i];
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--rounds" && has_value) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            // Text without digits leaves n at 0 and an overflow yields ULONG_MAX, so the two
            // bounds reject both. The upper one also keeps the cast to unsigned lossless.
            if (*end != '\0' || n == 0 || n > 1000000000UL)
                usage_error("--rounds needs a count from 1");
            options.rounds = static_cast<unsigned>(n);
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
    std::fprintf(stderr, "smd-host: %s\n", e.what());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const refhost::RunOptions options = parse_options(argc, argv);
    // Declared outside the try block, so it outlives app and still exists while a handler writes
    // its error line.
    refhost::DriverOutput driver_lines("plug-in: ");
    try {
        const refhost::HostConfig config = refhost::load_config(options.config_path);
        refhost::HostApp app(config, options);
        app.run();
    } catch (const refhost::DatabaseError& e) {
        // Handlers are tried in order, so DatabaseError must stay ahead of std::exception, or a
        // database failure would exit with 1 instead of 3.
        return fail(kDatabase, e);
    } catch (const refhost::ConfigError& e) {
        return fail(kBadInput, e);
    } catch (const refhost::PluginError& e) {
        return fail(kBadInput, e);
    } catch (const std::exception& e) {
        return fail(kBadInput, e);
    }
    return kOk;
}
