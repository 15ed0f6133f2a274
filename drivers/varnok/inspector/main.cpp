// varnok-inspect: prints stored Varnok records, every field by name, as JSON
// (one object per record and line) or CSV. Decoding goes through the
// driver's register table, so the inspector reads exactly what the driver
// wrote.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drivers/varnok/inspector/record_source.h"
#include "drivers/varnok/inspector/record_text.h"

namespace {

constexpr const char* kUsage =
    "usage: varnok-inspect (--db FILE [--data-id N] | --file FILE) [--csv]\n"
    "  --db FILE     the host's database: every history row, oldest first\n"
    "  --data-id N   only the rows of this data id\n"
    "  --file FILE   a file of raw 915-byte records, back to back\n"
    "  --csv         CSV with a header line instead of JSON lines\n";

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "varnok-inspect: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string csv_text(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

void print_json(const RecordOrigin& origin, const std::vector<unsigned char>& record) {
    std::string line = "{\"row\":" + std::to_string(origin.row);
    if (origin.stored_data_id >= 0) {
        line += ",\"stored_data_id\":" + std::to_string(origin.stored_data_id) +
                ",\"stored_time\":" + json_text(origin.stored_time);
    }
    for (const NamedValue& v : record_fields(record.data())) {
        line += "," + json_text(v.name) + ":" + (v.is_number ? v.text : json_text(v.text));
    }
    line += ",\"alarm_list\":[";
    const std::vector<std::string> alarms = alarm_texts(record.data());
    for (std::size_t i = 0; i < alarms.size(); ++i) line += (i ? "," : "") + json_text(alarms[i]);
    std::puts((line + "]}").c_str());
}

void print_csv_header() {
    std::string line = "row,stored_data_id,stored_time";
    for (const NamedValue& v :
         record_fields(std::vector<unsigned char>(sizeof(Varnok_Data_t)).data())) {
        line += "," + v.name;
    }
    for (std::size_t i = 1; i <= kAlarmSlots; ++i) line += ",alarm_" + std::to_string(i);
    std::puts(line.c_str());
}

void print_csv(const RecordOrigin& origin, const std::vector<unsigned char>& record) {
    std::string line = std::to_string(origin.row) + ",";
    if (origin.stored_data_id >= 0) line += std::to_string(origin.stored_data_id);
    line += "," + csv_text(origin.stored_time);
    for (const NamedValue& v : record_fields(record.data())) line += "," + csv_text(v.text);
    const std::vector<std::string> alarms = alarm_texts(record.data());
    for (std::size_t i = 0; i < kAlarmSlots; ++i)
        line += "," + (i < alarms.size() ? csv_text(alarms[i]) : "");
    std::puts(line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string db;
    std::string file;
    long long data_id = -1;
    bool csv = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--db" && i + 1 < argc) {
            db = argv[++i];
        } else if (arg == "--file" && i + 1 < argc) {
            file = argv[++i];
        } else if (arg == "--data-id" && i + 1 < argc) {
            char* end = nullptr;
            data_id = std::strtoll(argv[++i], &end, 10);
            if (*end != '\0' || data_id < 0) usage("--data-id needs a number from 0");
        } else if (arg == "--csv") {
            csv = true;
        } else {
            usage("unknown or incomplete argument " + arg);
        }
    }
    if (db.empty() == file.empty()) usage("give either --db or --file");

    const RecordVisitor print = csv ? print_csv : print_json;
    try {
        if (csv) print_csv_header();
        if (!db.empty()) {
            read_history(db, data_id, print);
        } else {
            read_record_file(file, print);
        }
    } catch (const InspectError& e) {
        std::fprintf(stderr, "varnok-inspect: %s\n", e.what());
        return 1;
    }
    return 0;
}
