// varnok-inspect: prints stored Varnok records, every field by name, as JSON
// (one object per record and line) or CSV. Decoding goes through the
// driver's register table, so the inspector reads exactly what the driver
// wrote.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drivers/varnok/inspector/record_json.h"
#include "drivers/varnok/inspector/record_source.h"
#include "drivers/varnok/inspector/record_text.h"

namespace {

constexpr const char* kUsage =
    "usage: varnok-inspect (--db FILE [--data-id N] | --file FILE) [--csv] [--all-slots]\n"
    "       varnok-inspect --help\n"
    "  --db FILE     the host's database: every history row, oldest first\n"
    "  --data-id N   only the rows of this data id\n"
    "  --file FILE   a file of raw 915-byte records, back to back\n"
    "  --csv         CSV with a header line instead of JSON lines\n"
    "  --all-slots   all 15 alarm-text slots, not only the first alarm_count; the\n"
    "                slots beyond alarm_count keep older texts, no current alarm\n"
    "  --help        this text\n"
    "JSON: one object per record and line, keys in alphabetical order; a stored\n"
    "float that is NaN or infinite is null; texts are UTF-8, any byte that is not\n"
    "is U+FFFD. CSV: texts as printable ASCII, any other byte as \\xNN.\n";

// Every bad command line ends here with status 2, which a calling script can tell from 1, the
// status for input that could not be read. The [[noreturn]] lets callers go on without a return of
// their own.
[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "varnok-inspect: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside it: a,"b" becomes "a,""b""". Other texts pass through unchanged.
std::string csv_text(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

void print_csv_header() {
    std::string line = "row,stored_data_id,stored_time";
    // The column names come from decoding a zero-filled record through the same record_fields that
    // print_csv uses, so header and rows cannot drift apart when the register table changes. The
    // decoded values are discarded.
    for (const NamedValue& v :
         record_fields(std::vector<unsigned char>(sizeof(Varnok_Data_t)).data())) {
        line += "," + v.name;
    }
    for (std::size_t i = 1; i <= kAlarmSlots; ++i) line += ",alarm_" + std::to_string(i);
    std::puts(line.c_str());
}

void print_csv(const RecordOrigin& origin, const std::vector<unsigned char>& record,
               bool all_slots) {
    std::string line = std::to_string(origin.row) + ",";
    // A record from a file has no data id (-1) and leaves the cell empty, so that later columns
    // keep their place.
    if (origin.stored_data_id >= 0) line += std::to_string(origin.stored_data_id);
    line += "," + csv_text(origin.stored_time);
    for (const NamedValue& v : record_fields(record.data())) line += "," + csv_text(v.text);
    const std::vector<std::string> alarms = alarm_texts(record.data(), all_slots);
    // Each row gets a cell for every slot whatever the number of texts, to match the header: three
    // texts are followed by twelve empty cells.
    for (std::size_t i = 0; i < kAlarmSlots; ++i)
        line += "," + (i < alarms.size() ? csv_text(ascii_text(alarms[i])) : "");
    std::puts(line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string db;
    std::string file;
    // Negative means no filter to read_history, which is why the option itself refuses negative
    // numbers.
    long long data_id = -1;
    bool csv = false;
    bool all_slots = false;
    // An option with a value matches only if another argument follows, so a trailing --db ends in
    // the usage message. The ++i consumes the value, which is then not read as an option.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--db" && i + 1 < argc) {
            db = argv[++i];
        } else if (arg == "--file" && i + 1 < argc) {
            file = argv[++i];
        } else if (arg == "--data-id" && i + 1 < argc) {
            char* end = nullptr;
            data_id = std::strtoll(argv[++i], &end, 10);
            // strtoll stops at the first character that is not part of the number, so 12x leaves
            // end at the x and is refused.
            if (*end != '\0' || data_id < 0) usage("--data-id needs a number from 0");
        } else if (arg == "--csv") {
            csv = true;
        } else if (arg == "--all-slots") {
            all_slots = true;
        } else {
            usage("unknown or incomplete argument " + arg);
        }
    }
    // Equal emptiness means that both sources were given or neither was.
    if (db.empty() == file.empty()) usage("give either --db or --file");

    const RecordVisitor print = [csv, all_slots](const RecordOrigin& origin,
                                                 const std::vector<unsigned char>& record) {
        if (csv) {
            print_csv(origin, record, all_slots);
        } else {
            std::puts(json_line(record_json(origin, record.data(), all_slots)).c_str());
        }
    };
    try {
        // Printed before the input is opened, so a source without records still yields a header.
        if (csv) print_csv_header();
        if (!db.empty()) {
            read_history(db, data_id, print);
        } else {
            read_record_file(file, print);
        }
    } catch (const InspectError& e) {
        // Records printed before the failure stay on stdout; only the status tells that the output
        // may be incomplete.
        std::fprintf(stderr, "varnok-inspect: %s\n", e.what());
        return 1;
    }
    return 0;
}
