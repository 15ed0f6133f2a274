// varnok-inspect: prints Varnok records, every field by name, as JSON (one
// object per record and line) or CSV: stored ones from the host's database
// or a record file, or live ones from an MQTT broker, every site's. Decoding
// goes through the driver's register table, so the inspector reads exactly
// what the driver wrote.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tools/varnok-inspect/broker_source.h"
#include "tools/varnok-inspect/column_choice.h"
#include "tools/varnok-inspect/fleet_message.h"
#include "tools/varnok-inspect/history_window.h"
#include "tools/varnok-inspect/record_csv.h"
#include "tools/varnok-inspect/record_json.h"
#include "tools/varnok-inspect/record_source.h"
#include "tools/varnok-inspect/time_argument.h"

namespace {

// The sizes, ports and exit statuses in this text are typed out, not taken from the constants, so
// a change to kExitUnknownDataId or kExitEmptyWindow has to be made here as well.
constexpr const char* kUsage =
    "usage: varnok-inspect --db FILE [--data-id N] [--since TIME] [--until TIME]\n"
    "                      [--last N] [--now TIME] [--keys K1,K2] [--csv] [--all-slots]\n"
    "       varnok-inspect --file FILE [--keys K1,K2] [--csv] [--all-slots]\n"
    "       varnok-inspect --subscribe HOST[:PORT] [--prefix P] [--site S]\n"
    "                      [--username U [--password-file F]] [--cafile F]\n"
    "                      [--client-id ID] [--count N] [--keys K1,K2] [--csv] [--all-slots]\n"
    "       varnok-inspect --help\n"
    "  --db FILE     the host's database: every history row, oldest first\n"
    "  --data-id N   only the rows of this data id\n"
    "  --since TIME, --until TIME\n"
    "                only the rows stored at or after, and before, TIME: ISO 8601\n"
    "                (2026-12-15, 2026-12-15T10:35, 2026-12-15T10:35:07Z; UTC unless\n"
    "                an offset like +02:00 is given) or back from now: -30m, -24h, -7d\n"
    "  --last N      only the last N of those rows\n"
    "  --now TIME    count -30m, -24h, -7d back from this ISO 8601 time, not the clock\n"
    "  --keys K1,K2  only these columns besides the row's origin: record field names\n"
    "                or the driver's value keys (battery_voltage, rpm, ...), and\n"
    "                alarm_list; in CSV in this order, the alarm columns last\n"
    "  --file FILE   a file of raw 915-byte records, back to back\n"
    "  --subscribe HOST[:PORT]\n"
    "                an MQTT broker (port 1883, with --cafile 8883): every site's\n"
    "                records as they arrive, PREFIX/SITE/+/record at QoS 1, each\n"
    "                with its site, seq and replayed; a record whose seq is not\n"
    "                above the highest shown for its site and data id is a\n"
    "                duplicate, dropped; a message that is not a whole record is\n"
    "                one line on stderr. Runs until SIGINT or SIGTERM (exit 0)\n"
    "  --prefix P    the first topic level (default smd)\n"
    "  --site S      only this site (default +: every site)\n"
    "  --username U, --password-file F\n"
    "                log in; the file holds the password on one line\n"
    "  --cafile F    TLS, the broker's certificate checked against this CA\n"
    "  --client-id ID\n"
    "                a persistent session under this id: what arrives while the\n"
    "                inspector is away waits at the broker (without it: a clean\n"
    "                session under a random id)\n"
    "  --count N     exit 0 after N records shown\n"
    "  --csv         CSV with a header line instead of JSON lines\n"
    "  --all-slots   all 15 alarm-text slots, not only the first alarm_count; the\n"
    "                slots beyond alarm_count keep older texts, no current alarm\n"
    "  --help        this text\n"
    "JSON: one object per record and line, keys in alphabetical order; a stored\n"
    "float that is NaN or infinite is null; texts are UTF-8, any byte that is not\n"
    "is U+FFFD. CSV: texts as printable ASCII, any other byte as \\xNN.\n"
    "Exit status: 0 rows shown, 1 the source cannot be read, 2 a wrong call,\n"
    "3 no history row has the data id, 4 no history row lies in the window.\n";

// Built at run time because the last line depends on whether the broker source is part of this
// build.
std::string usage_text() {
    std::string text = kUsage;
    if (!broker_source_built())
        text += "(--subscribe is not built into this varnok-inspect: no libmosquitto)\n";
    return text;
}

// Never returns, and the callers rely on it: they use a parsed value right after the check,
// without an else. The reason comes first, then the whole usage text, both on stderr, so stdout
// stays free for records.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "varnok-inspect: %s\n%s", why.c_str(), usage_text().c_str());
    std::exit(2);
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; an IPv6 address without brackets
// is a host without a port.
bool parse_broker(const std::string& text, BrokerOptions& options) {
    // Stays empty when no port is given; options.port then keeps the value it came with.
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return false;
        // For [::1]:1884 the bracket closes at index 4, so the host is the 3 characters ::1 and
        // the port starts at index 6, behind the colon.
        options.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
            if (port.empty()) return false;
        }
    } else if (const std::size_t colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        // Reached only with exactly one colon. A bare ::1 has more than one and falls through to
        // the branch that takes the whole text as the host.
        options.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return false;
    } else {
        options.host = text;
    }
    // Catches [] and :1883, which split without complaint but name no host.
    if (options.host.empty()) return false;
    if (port.empty()) return true;
    // Five digits at most, and digits only, so std::stoi can neither throw nor overflow. What
    // still gets through, 0 and 65536 to 99999, is refused by the range check below.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    options.port = std::stoi(port);
    return options.port >= 1 && options.port <= 65535;
}

// Parses a decimal number that must fill the whole argument, so 12x is refused; a number below
// `least` or beyond long long ends the program through usage.
long long whole_number(const char* text, const char* option, long long least) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise look like one of this call.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // The test for an empty text is needed on its own: strtoll gives 0 for it and leaves `end` at
    // the terminator, which would pass as a valid 0 where `least` is 0.
    if (*text == '\0' || *end != '\0' || errno != 0 || value < least)
        usage(std::string(option) + " needs a number from " + std::to_string(least));
    return value;
}

// Turns an option's text into a time or ends the program through usage; `now` is the point that
// relative forms such as -24h count back from.
std::time_t time_argument(const char* text, const char* option, std::time_t now) {
    const std::optional<std::time_t> when = parse_time_argument(text, now);
    if (!when)
        usage(std::string(option) +
              " needs an ISO 8601 time (2026-12-15T10:35:07Z) or -30m, -24h, -7d; not " + text);
    return *when;
}

}  // namespace

int main(int argc, char** argv) {
    std::string db;
    std::string file;
    std::string subscribe;
    BrokerOptions broker;
    // The options themselves cannot tell later whether they were given, and --subscribe may follow
    // them on the command line, so the check waits until all arguments are read.
    bool broker_option = false;  // one only --subscribe takes
    // -1 stands for every data id; the option accepts numbers from 0, so a given id cannot be
    // mistaken for it.
    long long data_id = -1;
    bool csv = false;
    bool all_slots = false;
    ColumnChoice columns;
    // Relative times wait for --now, which may come after them.
    const char* since = nullptr;
    const char* until = nullptr;
    const char* now_text = nullptr;
    RowWindow window;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches no branch and ends in the final
        // else, hence "incomplete" there. The next argument is taken as the value whatever it
        // looks like, which lets -24h follow --since.
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            // Answers at once: arguments after --help are not looked at, while a wrong value
            // before it has already ended the program.
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        } else if (arg == "--db" && has_value) {
            db = argv[++i];
        } else if (arg == "--file" && has_value) {
            file = argv[++i];
        } else if (arg == "--subscribe" && has_value) {
            subscribe = argv[++i];
            if (!parse_broker(subscribe, broker))
                usage("--subscribe needs HOST, HOST:PORT or [IPV6]:PORT, the port 1 to 65535");
        } else if (arg == "--data-id" && has_value) {
            data_id = whole_number(argv[++i], "--data-id", 0);
        } else if (arg == "--prefix" && has_value) {
            broker.prefix = argv[++i];
            if (!valid_topic_level(broker.prefix))
                usage("--prefix needs a topic level: not empty, no '/', '+' or '#'");
            broker_option = true;
        } else if (arg == "--site" && has_value) {
            broker.site = argv[++i];
            // The + is let through here because valid_topic_level refuses it; for the prefix it
            // stays refused.
            if (broker.site != "+" && !valid_topic_level(broker.site))
                usage("--site needs a topic level (no '/', '+' or '#') or + for every site");
            broker_option = true;
        } else if (arg == "--username" && has_value) {
            broker.username = argv[++i];
            if (broker.username.empty()) usage("--username needs a name");
            broker_option = true;
        } else if (arg == "--password-file" && has_value) {
            broker.password_file = argv[++i];
            broker_option = true;
        } else if (arg == "--cafile" && has_value) {
            broker.ca_file = argv[++i];
            broker_option = true;
        } else if (arg == "--client-id" && has_value) {
            broker.client_id = argv[++i];
            if (broker.client_id.empty()) usage("--client-id needs an id");
            broker_option = true;
        } else if (arg == "--count" && has_value) {
            broker.count = whole_number(argv[++i], "--count", 1);
            broker_option = true;
        } else if (arg == "--since" && has_value) {
            since = argv[++i];
        } else if (arg == "--until" && has_value) {
            until = argv[++i];
        } else if (arg == "--now" && has_value) {
            now_text = argv[++i];
        } else if (arg == "--last" && has_value) {
            // From 1, because 0 in RowWindow means no limit.
            window.last = static_cast<std::size_t>(whole_number(argv[++i], "--last", 1));
        } else if (arg == "--keys" && has_value) {
            std::string why;
            const std::optional<ColumnChoice> chosen = ColumnChoice::parse(argv[++i], why);
            if (!chosen) usage(why);
            // Replaces the choice as a whole, so of several --keys the last one counts.
            columns = *chosen;
        } else if (arg == "--csv") {
            csv = true;
        } else if (arg == "--all-slots") {
            all_slots = true;
        } else {
            usage("unknown or incomplete argument " + arg);
        }
    }
    // Adds up which sources were named, and the sum has to be exactly 1. An empty value such as
    // --db "" counts as not given. The branches further down rely on this when they test one
    // source after the other.
    if (static_cast<int>(!db.empty()) + static_cast<int>(!file.empty()) +
            static_cast<int>(!subscribe.empty()) !=
        1)
        usage("give one of --db, --file and --subscribe");
    if (data_id >= 0 && db.empty()) usage("--data-id goes with --db");
    if ((since != nullptr || until != nullptr || now_text != nullptr || window.last > 0) &&
        db.empty())
        usage("--since, --until, --now and --last go with --db");
    // The clock is read once, so both bounds count from the same instant: --since -24h with
    // --until -1h spans exactly 23 hours.
    std::time_t now = std::time(nullptr);
    if (now_text != nullptr) {
        // --now is itself the base for relative times, so a relative value here would have only
        // the clock to count from.
        if (now_text[0] == '-') usage("--now needs an ISO 8601 time, not a relative one");
        now = time_argument(now_text, "--now", now);
    }
    // Converted only now that the base is settled, whichever order the options came in.
    if (since != nullptr) window.since = time_argument(since, "--since", now);
    if (until != nullptr) window.until = time_argument(until, "--until", now);
    // Equal bounds are refused too, as the window excludes its end and could hold no row. The
    // comparison uses the converted times, so a relative bound can be paired with an absolute one.
    if (window.since && window.until && *window.until <= *window.since)
        usage("--until must lie after --since");
    if (broker_option && subscribe.empty())
        usage(
            "--prefix, --site, --username, --password-file, --cafile, --client-id and --count "
            "go with --subscribe");
    if (!broker.password_file.empty() && broker.username.empty())
        usage("--password-file needs --username");
    // Comes after the checks of the call, so a malformed call is reported as such in a build
    // without the broker too. The status is that of a wrong call, but the usage text is left out.
    if (!subscribe.empty() && !broker_source_built()) {
        std::fputs("varnok-inspect: --subscribe is not built in (no libmosquitto at build time)\n",
                   stderr);
        return 2;
    }

    // The one visitor for all three sources. It holds `columns` by reference, which is fine as
    // long as it is used within main, where both live. std::puts adds the newline that ends each
    // record.
    const RecordVisitor print = [csv, all_slots, &columns](
                                    const RecordOrigin& origin,
                                    const std::vector<unsigned char>& record) {
        const std::string line =
            csv ? csv_line(origin, record, all_slots, columns)
                : json_line(record_json(origin, record.data(), all_slots, columns));
        std::puts(line.c_str());
    };
    try {
        if (csv) {
            // Relies on exactly one source being set: what is neither a database nor a file must
            // be the broker.
            const CsvSource source = !db.empty()     ? CsvSource::History
                                     : !file.empty() ? CsvSource::File
                                                     : CsvSource::Broker;
            // Written before the source is opened, so a source that cannot be read, or a window
            // without rows, still leaves a header line on stdout.
            std::puts(csv_header(source, columns).c_str());
            // Output to a pipe or file is buffered, and a broker may stay silent for long; without
            // the flush the reader would not see the header until much later.
            if (!subscribe.empty()) std::fflush(stdout);
        }
        if (!db.empty()) {
            std::size_t lost = 0;
            // Called for each row that cannot be read back. It only reports and counts, so the
            // rows after it are still shown, and the count decides the exit status afterwards.
            const auto say = [&db, &lost](const RecordOrigin& origin, const std::string& why) {
                ++lost;
                std::fprintf(stderr, "varnok-inspect: %s: history row %lld cannot be read back: %s\n",
                             db.c_str(), origin.row, why.c_str());
            };
            if (const std::optional<EmptyHistory> empty =
                    read_history_window(db, data_id, window, print, say)) {
                // The reason goes to stderr and the status tells a script which case it was, 3 or
                // 4; no record has been printed on this path.
                std::fprintf(stderr, "varnok-inspect: %s\n", empty->why.c_str());
                return empty->exit_status;
            }
            // What could be read is shown; a row lost is still a failure.
            if (lost > 0) return 1;
        } else if (!file.empty()) {
            read_record_file(file, print);
        } else {
            read_broker(broker, print);
        }
    } catch (const InspectError& e) {
        // Records printed before the error stay on stdout, so status 1 can follow partial output,
        // for example when a history read breaks off midway.
        std::fprintf(stderr, "varnok-inspect: %s\n", e.what());
        return 1;
    }
    return 0;
}
