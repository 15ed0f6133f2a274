// smd-host: the site-monitoring host. Loads device plug-ins, polls
// their controllers over serial lines or TCP gateways, and keeps the cache,
// the history and the signal states. Usage in monitor/README.md.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "monitor/app/host_app.h"
#include "monitor/base/output_channel.h"
#include "monitor/base/time_text.h"
#include "monitor/device/driver_output.h"
#include "monitor/device/plugin_output.h"

namespace {

constexpr const char* kUsage =
    "usage: smd-host --config FILE [--json] [--rounds N] [--seconds S] [--check-config]\n"
    "                [--output-buffer KIB] [--plugin-output]\n"
    "  --config FILE    the host configuration (JSON)\n"
    "  --json           one JSON object per line on standard output\n"
    "  --rounds N       stop once every device has completed N polling rounds\n"
    "  --seconds S      stop after S seconds; with --rounds, give up then (exit 5);\n"
    "                   --rounds alone gives up after 60 s + 3 poll intervals per round\n"
    "  --check-config   load the plug-ins, make and initialise the devices, and exit\n"
    "                   without opening a line or the database\n"
    "  --output-buffer KIB\n"
    "                   what may wait for a slow reader of standard output, in KiB\n"
    "                   (default 1024); past it whole lines are dropped and counted\n"
    "  --plugin-output  every line the plug-ins print (by default, with --json aside,\n"
    "                   a count per device and text, once a minute)\n"
    "exit status: 0 done, 1 bad configuration or plug-in, or the status page\n"
    "             cannot listen (its port taken), 2 bad arguments,\n"
    "             3 database cannot be opened or another host holds it,\n"
    "             5 time limit before --rounds were done\n";

enum Exit { kOk = 0, kBadInput = 1, kUsageError = 2, kDatabase = 3, kTimeLimit = 5 };

// --output-buffer: at most a GiB.
constexpr unsigned kMaxOutputKib = 1U << 20;
// Standard error carries a few lines an hour (line and link changes, hints,
// plug-in diagnostics): 64 KiB holds hundreds of them while its reader
// stalls.
constexpr std::size_t kStderrBytes = std::size_t{64} << 10;
// At a stop, what waits for each output gets this long to go out: a reader
// that stalls cannot hold the host (and the stop's commit is done by then).
constexpr std::chrono::seconds kFlushBound{1};

// Every line for people reads like this: the time (UTC) and whose it is.
std::string stamped(const std::string& who, const std::string& line) {
    return monitor::TimeText::utc_at(std::time(nullptr)) + " " + who + ": " + line;
}

// Before the outputs are set up: a bad command line, said before anything runs.
[[noreturn]] void usage_error(const std::string& why) {
    std::fprintf(stderr, "%s\n", stamped("smd-host", why).c_str());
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

struct Arguments {
    monitor::RunOptions run;
    std::size_t output_bytes = monitor::OutputChannel::kDefaultByteLimit;
};

Arguments parse_arguments(int argc, char** argv) {
    Arguments arguments;
    monitor::RunOptions& options = arguments.run;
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
        } else if (arg == "--output-buffer" && has_value) {
            const unsigned kib = count_argument(argv[++i], "--output-buffer");
            if (kib > kMaxOutputKib)
                usage_error("--output-buffer is in KiB, at most " + std::to_string(kMaxOutputKib));
            arguments.output_bytes = std::size_t{kib} << 10;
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
    return arguments;
}

// Where the host's lines go once it runs: `say` (its own, for people),
// `plugin` (the plug-ins' diagnostics and their summaries) and `out` (the
// round lines) never block and never throw.
struct Outputs {
    monitor::MessageSink say;
    monitor::MessageSink plugin;
    monitor::MessageSink out;
    bool out_discarded = false;  // standard output is the null device: no round line is made
};

int fail(const Outputs& to, int code, const std::exception& e) {
    to.say(e.what());
    return code;
}

int run(boost::asio::io_context& io, const monitor::RunOptions& options, const Outputs& to) {
    // --json is read by programs, which keep every line as before.
    monitor::PluginOutput plugin_lines(options.plugin_output || options.json, to.plugin);
    monitor::DriverOutput driver_lines(
        [&](const std::string& device, const std::string& line) { plugin_lines.line(device, line); });
    try {
        const monitor::HostConfig config = monitor::load_config(options.config_path);
        monitor::HostApp app(io, config, options, to.say,
                             to.out_discarded ? monitor::MessageSink{} : to.out);
        if (options.check_only) {
            if (app.disabled_count() != 0) {
                to.say(options.config_path + ": " + std::to_string(app.disabled_count()) +
                       " devices could not be made or initialised");
                return kBadInput;
            }
            to.out(options.config_path + ": valid; " + std::to_string(app.device_count()) +
                   " devices made and initialised, " + std::to_string(app.line_count()) + " lines");
            return kOk;
        }
        app.run();
        if (app.timed_out()) return kTimeLimit;
    } catch (const monitor::DatabaseError& e) {
        return fail(to, kDatabase, e);
    } catch (const monitor::ConfigError& e) {
        return fail(to, kBadInput, e);
    } catch (const monitor::PluginError& e) {
        return fail(to, kBadInput, e);
    } catch (const std::exception& e) {
        return fail(to, kBadInput, e);
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments arguments = parse_arguments(argc, argv);
    // A reader that goes away closes that output (EPIPE), never the host.
    std::signal(SIGPIPE, SIG_IGN);
    // One thread runs everything: the loop needs no locks.
    boost::asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    // Standard error counts what it drops silently while stalled and says so
    // once it drains; standard output tells of its drops on standard error.
    monitor::OutputChannel err(
        io, STDERR_FILENO,
        {"standard error", kStderrBytes, {}, [] { return stamped("smd-host", ""); }});
    const monitor::MessageSink say = [&err](const std::string& line) {
        err.write_line(stamped("smd-host", line));
    };
    monitor::OutputChannel out(io, STDOUT_FILENO,
                               {"standard output", arguments.output_bytes, say, {}});
    const int code = run(io, arguments.run,
                         {say, [&err](const std::string& line) { err.write_line(stamped("plug-in", line)); },
                          [&out](const std::string& line) { out.write_line(line); },
                          out.discards()});
    // Standard output first: what it says of its drops goes to standard error.
    out.finish(std::chrono::steady_clock::now() + kFlushBound);
    err.finish(std::chrono::steady_clock::now() + kFlushBound);
    return code;
}
