#include "tests/inspector/inspector_rig.h"

#include <json/reader.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "drivers/varnok/varnok_data.h"
#include "tests/support/child_process.h"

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

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<Json::Value> json_lines(const std::string& out) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::vector<Json::Value> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Json::Value value;
        std::string errors;
        EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors))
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
    ASSERT_NE(mkdtemp(name.data()), nullptr) << std::strerror(errno);
    dir_ = name;
}

void InspectorTest::TearDown() {
    std::error_code ignored;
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
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open(file.c_str(), &raw);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    EXPECT_EQ(opened, SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER "
                           "NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const HistoryRow& row : rows) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(
                      raw, "INSERT INTO history (data_id, time, record) VALUES (?1, ?2, ?3);", -1,
                      &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(stmt, 1, row.data_id);
        sqlite3_bind_text(stmt, 2, row.time.data(), static_cast<int>(row.time.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 3, row.record.data(), static_cast<int>(row.record.size()),
                          SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(raw);
        sqlite3_finalize(stmt);
    }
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
    return {status.value_or(-1), slurp(path("out.txt")), slurp(path("err.txt"))};
}

}  // namespace inspector_test
