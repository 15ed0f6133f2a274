#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/config/host_config.h"
#include "monitor/store/rows.h"

class SMDSPDevice;

namespace monitor {

class PluginLibrary;

// One key's value in a record, or why the device refused it.
struct KeyValue {
    std::optional<float> value;
    std::string refusal;  // set when there is no value
};

// Reads values out of stored records through a spare device made by the
// device's own plug-in: the host knows keys, never a record's layout. The
// spare has no controller, so loading a record into it publishes, stores
// and signals nothing; its diagnostics are not shown. Made on first use, so
// a host nobody asks pays nothing.
//
// Loading a record runs a whole round of the plug-in, tens of thousands of
// instructions, and a history answer reads a thousand records. So the first
// record of a length also teaches the reader, for each shown key, which of
// its bytes the key's answer depends on (each byte changed in turn). A key
// whose answer is exactly the number those bytes hold (a float, or a whole
// number of their width, signed or not: checked on records made for it) is
// read from them directly; for any other, a record is loaded only when the
// key's bytes differ from those of the record loaded last.
class RecordReader {
public:
    // How a key's bytes read as its answer, where they do directly.
    enum class Number { None, F32, U32, I32, U16, I16, U8, I8 };

    RecordReader(const PluginLibrary& library, const DeviceConfig& config);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // The values of `keys` in `record`, in the same order, into `out`. A
    // record the device refuses, or a plug-in that throws, gives no values.
    void values(const Record& record, const std::vector<std::string>& keys,
                std::vector<KeyValue>& out);

private:
    // A key's answer as the plug-in gives it: the value's bits or the refusal.
    struct Answer {
        bool refused = false;
        std::uint32_t bits = 0;
        std::string refusal;
        bool operator==(const Answer& o) const {
            return refused == o.refused && bits == o.bits && refusal == o.refusal;
        }
    };
    // What the reader learned of a shown key for records of one length.
    struct KeyBytes {
        std::vector<std::size_t> offsets;  // the bytes its answer depends on
        Number number = Number::None;      // the answer is the number at offsets[0]
        bool loaded_answer = false;        // `answer` is for the record loaded
        Answer answer;
    };

    bool load(const Record& record);
    Answer ask(const std::string& key) const;
    void learn(const Record& record);
    Number number_of(const std::string& key, std::size_t at, std::size_t width, Record& probe);
    KeyValue value_of(const std::string& key, const Record& record);

    std::unique_ptr<SMDSPDevice> device_;
    std::vector<std::string> shown_;
    std::string broken_;  // why the spare cannot be used; empty while it can
    std::size_t learned_length_ = 0;  // 0: nothing learned yet
    std::map<std::string, KeyBytes> keys_;
    Record loaded_;  // the record the spare holds; empty when none
};

}  // namespace monitor
