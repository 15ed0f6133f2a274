#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A program started for a test. It never outlives the object: the destructor
// stops it (SIGTERM, then SIGKILL) and reaps it.
class ChildProcess {
public:
    // argv[0] is looked up in PATH. With a non-empty stdout_path (stderr_path),
    // the child's standard output (error) goes to that file, created or truncated.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path = {},
                          const std::string& stderr_path = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits up to timeout for the child to end. The result is its exit code,
    // or 128 + the signal number when a signal ended it (the shell's
    // convention); empty while it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // SIGTERM to its process group, then SIGKILL when it has not ended within
    // grace. Returns the status as wait() does.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace test_support
