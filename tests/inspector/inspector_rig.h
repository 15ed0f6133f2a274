#pragma once

// What the inspector's tests share: records, a temporary folder with record
// files and a SQLite history, varnok-inspect run to its end, its output
// parsed back strictly. Files, JSON and the history table are read and
// written with tests/support/.

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/history_rows.h"

namespace inspector_test {

using Record = std::vector<unsigned char>;

// A record of zeros but its data id.
Record blank_record(std::uint32_t data_id);
void set_data_id(Record& r, std::uint32_t data_id);

using test_support::HistoryRow;

struct Output {
    int exit_code;
    std::string out;
    std::string err;
};

// Each output line as one JSON object. A line that does not parse strictly,
// or holds a raw control byte, fails the test.
std::vector<Json::Value> json_lines(const std::string& out);
std::vector<std::string> split_csv_line(const std::string& line);
std::vector<std::string> text_lines(const std::string& text);

// Names a parameterised case after its `name`.
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& p) const {
        return p.param.name;
    }
};

class InspectorTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string write_records(const std::vector<Record>& records,
                              const std::string& name = "records.bin") const;
    // The history table as the host keeps it: id, data_id, time, record.
    std::string write_history(const std::vector<HistoryRow>& rows) const;
    // The record from a file (--file) or a one-row history (--db).
    std::vector<std::string> source_of(const Record& record, bool from_db) const;
    // varnok-inspect with the arguments, run to its end (at most 20 s).
    Output inspect(const std::vector<std::string>& args) const;

private:
    std::filesystem::path dir_;
};

}  // namespace inspector_test
