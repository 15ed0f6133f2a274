/*
 * Makes zeroed records, puts them into a record file or a history database in a fresh temporary
 * folder, runs varnok-inspect on them as a child process and hands back its exit code and both
 * output streams for parsing. SetUp has to make the folder before anything is written or run,
 * since the paths are built from it; TearDown removes it with its contents. The output files and
 * the history have fixed names, so a second run or history within one test goes to the same paths.
 */
#include "tests/inspector/inspector_rig.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "drivers/varnok/varnok_data.h"
#include "tests/support/child_process.h"
#include "tests/support/json_reading.h"

namespace inspector_test {

namespace fs = std::filesystem;

Record blank_record(std::uint32_t data_id) {
    Record r(sizeof(Varnok_Data_t));
    set_data_id(r, data_id);
    return r;
}

void set_data_id(Record& r, std::uint32_t data_id) {
    std::memcpy(r.data() + offsetof(Varnok_Data_t, data_id), &data_id, sizeof data_id);
}

std::vector<Json::Value> json_lines(const std::string& out) {
    std::vector<Json::Value> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Json::Value value;
        std::string errors;
        // EXPECT lets the reading go on after a bad line, whose value is still kept, so the count
        // of values stays the count of lines.
        EXPECT_TRUE(test_support::parse_json(line, value, &errors, test_support::JsonMode::Strict))
            << errors << " in: " << line;
        EXPECT_TRUE(value.isObject()) << line;
        EXPECT_TRUE(std::none_of(line.begin(), line.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            << "raw control byte in: " << line;
        values.push_back(value);
    }
    return values;
}

std::vector<std::string> split_csv_line(const std::string& line) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    // getline gives no cell after a last comma: "a," yields "a" alone, so the empty one is added
    // here. Quotes mean nothing to this split.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void InspectorTest::SetUp() {
    std::string name = (fs::temp_directory_path() / "inspector_XXXXXX").string();
    // mkdtemp replaces the six X in the string itself, so name holds the real folder only after
    // the call.
    ASSERT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
    dir_ = name;
}

void InspectorTest::TearDown() {
    std::error_code ignored;
    // The error_code overload reports a failure without throwing, so a failed clean-up does not
    // fail the test.
    fs::remove_all(dir_, ignored);
}

std::string InspectorTest::write_records(const std::vector<Record>& records,
                                         const std::string& name) const {
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    for (const Record& r : records)
        out.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
    return file;
}

std::string InspectorTest::write_history(const std::vector<HistoryRow>& rows) const {
    const std::string file = path("history.db");
    test_support::write_history(file, rows);
    return file;
}

std::vector<std::string> InspectorTest::source_of(const Record& record, bool from_db) const {
    if (from_db) return {"--db", write_history({{101, "2024-05-01 10:00:00", record}})};
    return {"--file", write_records({record})};
}

Output InspectorTest::inspect(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{VARNOK_INSPECT};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ChildProcess child(argv, path("out.txt"), path("err.txt"));
    const std::optional<int> status = child.wait(std::chrono::seconds(20));
    EXPECT_TRUE(status.has_value()) << "varnok-inspect did not end";
    // -1 is no exit status of a program, so a run that timed out also fails a check of the code.
    return {status.value_or(-1), test_support::slurp(path("out.txt")),
            test_support::slurp(path("err.txt"))};
}

}  // namespace inspector_test
