#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace test_support {

// A pipe for a child's standard output whose reading end the test holds: it
// reads when it likes, never, or closes its end as a reader that goes away
// would (`head -1`). Give `child_end()` to ChildProcess, then
// `close_child_end()`, so that the child holds the only writing end.
class OutputPipe {
public:
    // `capacity` bytes of the pipe's buffer (0: the system's default); the
    // system rounds it up to a page.
    explicit OutputPipe(std::size_t capacity = 0);
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    Descriptor child_end() const { return {write_}; }
    void close_child_end();
    // The pipe's buffer, in bytes.
    std::size_t capacity() const;
    // Bytes waiting in the pipe now.
    std::size_t waiting() const;

    // What the pipe holds now; never waits.
    std::string read_available();
    // One whole line (without its newline) by the deadline; what comes after
    // it stays for the next read.
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
    // Reads until the writers are gone (end of file) or the deadline.
    std::string read_to_end(std::chrono::steady_clock::time_point deadline);
    void close_reader();

private:
    int read_ = -1;
    int write_ = -1;
    std::string pending_;  // read, not yet handed out
};

}  // namespace test_support
