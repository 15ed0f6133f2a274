#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace monitor {

// Some of a device's shown keys over a window: one point per stored round,
// oldest first. Read once by StatusApi, written as JSON or CSV.
struct ValueHistory {
    unsigned data_id = 0;
    unsigned seconds = 0;  // the window: the last `seconds` before `end`
    std::time_t end = 0;
    std::vector<std::string> keys;
    std::vector<std::time_t> times;
    // The points (indexes into `times`) that are records restored from the
    // cache at a start, at the time they were measured: no new measurement.
    std::vector<std::size_t> restored;
    // Per key, one value per time; none where the device refused the key or
    // the value is not a finite number.
    std::vector<std::vector<std::optional<float>>> series;
    bool sampled = false;  // more rounds than the bound: spread evenly over the window
};

}  // namespace monitor
