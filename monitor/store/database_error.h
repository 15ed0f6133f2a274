#pragma once

#include <stdexcept>

namespace monitor {

// The database cannot be opened at start (the host refuses to run without
// one), or a read the caller asked for failed. Its text names the file, the
// step and SQLite's reason.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace monitor
