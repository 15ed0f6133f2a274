/*
 * Creates a pipe, lends its writing end to a child and gathers what arrives on the reading end.
 * That end does not block, so the read methods take what is there and, where they have a deadline,
 * sleep in poll between attempts. Bytes read beyond a line's end stay in pending_, which every
 * read method takes first, so the methods can be mixed without losing order.
 */
#include "tests/support/output_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

// Waits for input until the deadline; false when none came.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd in{fd, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so a deadline already past becomes 0, a
    // single check.
    return poll(&in, 1, static_cast<int>(std::max<long long>(left.count(), 0))) > 0;
}

}  // namespace

OutputPipe::OutputPipe(std::size_t capacity) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    read_ = fds[0];
    write_ = fds[1];
    // Set on this end alone: with O_NONBLOCK in pipe2, the child's writes to a full pipe would
    // fail instead of waiting.
    fcntl(read_, F_SETFL, fcntl(read_, F_GETFL) | O_NONBLOCK);
    if (capacity != 0 && fcntl(write_, F_SETPIPE_SZ, static_cast<int>(capacity)) < 0)
        throw std::runtime_error(std::string("F_SETPIPE_SZ: ") + std::strerror(errno));
}

OutputPipe::~OutputPipe() {
    close_child_end();
    close_reader();
}

void OutputPipe::close_child_end() {
    if (write_ >= 0) close(write_);
    // The -1 keeps a second call, such as the destructor's, from closing a descriptor number that
    // has since been reused.
    write_ = -1;
}

void OutputPipe::close_reader() {
    if (read_ >= 0) close(read_);
    read_ = -1;
}

std::size_t OutputPipe::capacity() const {
    const int size = fcntl(read_, F_GETPIPE_SZ);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// Counts the kernel's buffer only, not text that read_line has already moved to pending_.
std::size_t OutputPipe::waiting() const {
    int bytes = 0;
    return ioctl(read_, FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
}

std::string OutputPipe::read_available() {
    std::string out;
    out.swap(pending_);
    char chunk[16384];
    for (ssize_t n; (n = read(read_, chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> OutputPipe::read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pending_ = read_available();
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            // With "one\ntwo\n" held, end is 3: "one" is returned and "two\n" stays pending.
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (!readable(read_, deadline)) return std::nullopt;
    }
}

std::string OutputPipe::read_to_end(std::chrono::steady_clock::time_point deadline) {
    std::string out;
    out.swap(pending_);
    char chunk[16384];
    for (;;) {
        const ssize_t n = read(read_, chunk, sizeof chunk);
        if (n > 0) {
            out.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return out;  // every writer gone
        if (errno != EAGAIN && errno != EINTR) return out;
        if (!readable(read_, deadline)) return out;
    }
}

}  // namespace test_support
