/*
 * Runs a program for a test and collects its exit status within a time limit. Both constructors go
 * through start(), which spawns the child as leader of its own process group; signal() and stop()
 * then address that whole group. wait() is the one place that reaps the child, and it stores the
 * result in status_, which the other methods check before they signal or wait.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace test_support {

namespace {

class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// A normal exit keeps its code; death by signal becomes 128 plus the signal number, as shells
// report it, so SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
int decode_wait_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return 128 + WTERMSIG(raw);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdout_path,
                           const std::string& stderr_path) {
    start(argv, stdout_path, -1, stderr_path);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Descriptor stdout_to,
                           const std::string& stderr_path) {
    start(argv, {}, stdout_to.fd, stderr_path);
}

void ChildProcess::start(const std::vector<std::string>& argv, const std::string& stdout_path,
                         int stdout_fd, const std::string& stderr_path) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn call
    // returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnFileActions actions;
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, STDOUT_FILENO);
    // An empty path adds no action, so that stream stays as inherited or, for standard output, as
    // the dup2 above set it.
    for (const auto& [fd, path] :
         {std::pair{STDOUT_FILENO, &stdout_path}, {STDERR_FILENO, &stderr_path}}) {
        if (!path->empty()) {
            posix_spawn_file_actions_addopen(actions.get(), fd, path->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
    }
    // Its own process group, so that stop() also reaches anything it started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // SIGPIPE as a shell gives it, though the test may ignore it itself.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal defaults and the group take effect only with these flags. Group 0 means the
    // child's own pid becomes the group id, which is what makes kill(-pid_) work later.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    // Returns the error number instead of setting errno, so the message is built from rc.
    const int rc = posix_spawnp(&pid_, args[0], actions.get(), &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) stop();
}

// Polls every 5 ms and looks at least once, even with a zero timeout. An empty result means the
// child still runs and wait() may be called again. The status is kept because a child can be
// reaped only once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = decode_wait_status(raw);
            return status_;
        }
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Does nothing once the child is reaped, since the system may then give its pid to another
// process.
void ChildProcess::signal(int number) {
    if (!status_) kill(-pid_, number);
}

// Can block for the grace period plus 5 seconds. The status returned tells how the child ended:
// its own exit code if it handled SIGTERM, otherwise 143 or 137.
int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (status_) return *status_;
    kill(-pid_, SIGTERM);
    if (auto status = wait(grace)) return *status;
    kill(-pid_, SIGKILL);
    // SIGKILL cannot be caught; the bound only guards against a stuck kernel.
    if (auto status = wait(std::chrono::seconds(5))) return *status;
    throw std::runtime_error("child " + std::to_string(pid_) + " survived SIGKILL");
}

}  // namespace test_support
