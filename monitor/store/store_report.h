#pragma once

#include <functional>
#include <string>

namespace monitor {

// Where the store says what the operator should know: one line per change
// of state, never one per attempt, naming the database but not the program
// (the caller adds its name). May be empty: nothing is said. Must not throw.
using StoreReport = std::function<void(const std::string& line)>;

}  // namespace monitor
