#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "monitor/store/rows.h"

namespace monitor {

// Where a plug-in's record keeps the controller's own alarm list: a count
// byte, then entries of a fixed size, each a text that the device checks
// after every round, active while it starts with a marker byte. Learned at
// start from the device's own checks (learn_alarm_list), so the host reads
// the texts without knowing any driver's record.
struct AlarmListLayout {
    std::size_t count_at = 0;  // the byte holding how many entries are in use
    std::size_t first = 0;     // the first entry's first byte
    std::size_t stride = 0;    // bytes from one entry to the next; 0: no list known
    std::size_t slots = 0;     // the most entries the record holds
    unsigned char marker = 0;  // an entry starting with it is active

    bool known() const { return stride != 0; }
};

// One entry as the record holds it.
struct AlarmEntry {
    std::string text;  // up to its first zero byte, as valid UTF-8, the marker kept
    bool active = false;
};

// Loads a record of the device's length into it and gives the values of the
// on/off checks it made on it, in the order made.
using CheckRun = std::function<std::vector<bool>(const std::string& record)>;

// Finds the layout by watching the checks: the byte that adds one check per
// unit, the marker byte that makes that check true, and where it must stand
// for the first and the second entry. Unknown (stride 0) when the device
// makes no such checks or they do not fit one count and fixed-size entries.
AlarmListLayout learn_alarm_list(std::size_t record_length, const CheckRun& run);

// The entries in use in `record`, at most `slots`; none when the layout is
// unknown or the record too short for it.
std::vector<AlarmEntry> read_alarm_list(const AlarmListLayout& layout, const Record& record);

}  // namespace monitor
