#pragma once

// Files a test's programs write: read whole, or waited on while they grow.

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace test_support {

// The file's bytes; empty when it cannot be read (not there yet).
std::string slurp(const std::string& path);
// The file's lines, without their ends.
std::vector<std::string> file_lines(const std::string& path);

// Waits until the file holds `text`. False at the deadline, or once `child`
// (when given) has ended without the file holding it.
bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::steady_clock::time_point deadline, ChildProcess* child = nullptr);
bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::steady_clock::duration limit, ChildProcess* child = nullptr);

}  // namespace test_support
