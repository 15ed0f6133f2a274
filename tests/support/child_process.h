#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A descriptor the test holds (a pipe's write end: OutputPipe), given to a
// child as its standard output.
struct Descriptor {
    int fd;
};

// A program started for a test, with SIGPIPE at its default whatever the
// test's own disposition. It never outlives the object: the destructor stops
// it (SIGTERM, then SIGKILL) and reaps it.
class ChildProcess {
public:
    // argv[0] is looked up in PATH. With a non-empty stdout_path (stderr_path),
    // the child's standard output (error) goes to that file, created or truncated.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path = {},
                          const std::string& stderr_path = {});
    // The child's standard output is `stdout_to`, a copy of the test's descriptor.
    ChildProcess(const std::vector<std::string>& argv, Descriptor stdout_to,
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
    // A signal to its process group (SIGHUP, SIGINT) while it runs.
    void signal(int number);

private:
    void start(const std::vector<std::string>& argv, const std::string& stdout_path, int stdout_fd,
               const std::string& stderr_path);

    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace test_support
