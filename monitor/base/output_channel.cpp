#include "monitor/base/output_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace monitor {
namespace {

// A write of at most this many bytes to a pipe is atomic: with O_NONBLOCK it
// takes all of them or none.
constexpr std::size_t kAtomicBytes = PIPE_BUF;

// A closed reader must end a write, not the program. Left alone where the
// program handles SIGPIPE itself.
void ignore_sigpipe() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL)
        std::signal(SIGPIPE, SIG_IGN);
}

std::string lines_text(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " line" : " lines");
}

}  // namespace

OutputChannel::OutputChannel(boost::asio::io_context& io, int fd, Options options)
    : options_(std::move(options)), descriptor_(io) {
    ignore_sigpipe();
    open_descriptor(fd);
}

OutputChannel::~OutputChannel() {
    alive_.reset();
    boost::system::error_code ignored;
    if (owned_) {
        descriptor_.close(ignored);
    } else if (descriptor_.is_open()) {
        descriptor_.release();
    }
    if (restore_flags_ >= 0) fcntl(fd_, F_SETFL, restore_flags_);
}

void OutputChannel::open_descriptor(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        fd_ = fd;
        close_output(errno);
        return;
    }
    fd_ = fd;
    struct stat null {};
    null_device_ = S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 &&
                   S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev;
    // A file's writes never wait for a reader: no flag, no wait to arm.
    if (S_ISREG(st.st_mode)) return;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A file description of the channel's own: its non-blocking mode
        // reaches no other program on the same pipe or terminal.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int own = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            fd_ = own;
            owned_ = true;
        }
    }
    if (!owned_) {
        // A socket, a pipe without a reader, no /proc: the shared description
        // is made non-blocking while the channel lives.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
            restore_flags_ = flags;
    }
    boost::system::error_code ec;
    descriptor_.assign(fd_, ec);
    if (ec) {
        if (owned_) close(fd_);
        owned_ = false;
        fd_ = fd;
        close_output(ec.value());
    }
}

bool OutputChannel::write_line(std::string_view line) {
    if (closed_ || finished_) {
        drop(1);
        return false;
    }
    maybe_stop_dropping();
    if (dropping_ || buffered() + line.size() + 1 > options_.byte_limit) {
        if (!dropping_) start_dropping();
        drop(1);
        return false;
    }
    buffer_.append(line);
    buffer_.push_back('\n');
    pump();
    return !closed_;  // closed by this write: the line went with what waited
}

void OutputChannel::pump() {
    if (waiting_ || closed_ || finished_) return;
    for (;;) {
        maybe_stop_dropping();
        if (buffered() == 0) return;
        if (!write_some()) {
            if (!closed_) arm();
            return;
        }
    }
}

bool OutputChannel::write_some() {
    // Whole lines, together at most kAtomicBytes, or one longer line alone
    // (after a partial write, the rest of a line counts as one).
    std::size_t chunk = 0;
    while (head_ + chunk < buffer_.size()) {
        const std::size_t end = buffer_.find('\n', head_ + chunk) + 1 - head_;
        if (chunk != 0 && end > kAtomicBytes) break;
        chunk = end;
        if (chunk >= kAtomicBytes) break;
    }
    const ssize_t n = ::write(fd_, buffer_.data() + head_, chunk);
    if (n > 0) {
        head_ += static_cast<std::size_t>(n);
        if (head_ == buffer_.size()) {
            buffer_.clear();
            head_ = 0;
        } else if (head_ >= buffer_.size() / 2) {
            buffer_.erase(0, head_);
            head_ = 0;
        }
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        // Only a file could not wait, and a file never says this.
        if (!descriptor_.is_open()) close_output(EAGAIN);
        return false;
    }
    close_output(errno);
    return false;
}

void OutputChannel::arm() {
    waiting_ = true;
    const unsigned generation = ++generation_;
    descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_write,
                           [this, alive = std::weak_ptr<bool>(alive_),
                            generation](const boost::system::error_code& ec) {
                               if (alive.expired() || generation != generation_) return;
                               waiting_ = false;
                               if (ec == boost::asio::error::operation_aborted) return;
                               if (ec) {
                                   close_output(ec.value());
                                   return;
                               }
                               pump();
                           });
}

void OutputChannel::drop(std::uint64_t lines) {
    dropped_ += lines;
    if (closed_) {
        dropped_since_closed_ += lines;
    } else {
        dropped_in_stall_ += lines;
    }
}

void OutputChannel::start_dropping() {
    dropping_ = true;
    dropped_in_stall_ = 0;
    // Standard error that is itself stalled could not say it: it counts.
    if (!options_.notices) return;
    notice(options_.name + ": its reader is not keeping up (" + std::to_string(buffered() / 1024) +
           " KiB waiting); dropping whole lines until it catches up");
}

void OutputChannel::maybe_stop_dropping() {
    if (!dropping_ || buffered() > options_.byte_limit / 2) return;
    dropping_ = false;
    notice(options_.name + ": writing again; " + lines_text(dropped_in_stall_) +
           " dropped while its reader was stalled");
}

void OutputChannel::close_output(int error) {
    if (closed_) return;
    closed_ = true;
    close_error_ = error;
    if (waiting_) {
        boost::system::error_code ignored;
        descriptor_.cancel(ignored);
        waiting_ = false;
        ++generation_;
    }
    const std::uint64_t waiting = waiting_lines();
    const std::uint64_t stalled = dropping_ ? dropped_in_stall_ : 0;
    buffer_.clear();
    head_ = 0;
    dropping_ = false;
    drop(waiting);
    if (!options_.notices) return;  // nowhere left to say it
    std::string text = options_.name + ": closed (" + std::strerror(error) +
                       "); its lines are dropped from now on (" + std::to_string(waiting) +
                       " waiting";
    if (stalled != 0) text += ", " + std::to_string(stalled) + " dropped before while it stalled";
    notice(text + ")");
}

void OutputChannel::notice(const std::string& text) {
    if (options_.notices) {
        options_.notices(text);
        return;
    }
    // Into the channel's own output: it has drained to half the bound, so
    // the line fits.
    if (closed_ || finished_) return;
    if (options_.own_prefix) buffer_.append(options_.own_prefix());
    buffer_.append(text);
    buffer_.push_back('\n');
}

std::size_t OutputChannel::waiting_lines() const {
    return static_cast<std::size_t>(
        std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), buffer_.end(), '\n'));
}

bool OutputChannel::finish(std::chrono::steady_clock::time_point deadline) {
    if (finished_) return buffered() == 0;
    // The loop runs no more: its wait would never complete.
    if (waiting_) {
        boost::system::error_code ignored;
        descriptor_.cancel(ignored);
        waiting_ = false;
        ++generation_;
    }
    while (!closed_) {
        maybe_stop_dropping();
        if (buffered() == 0) break;
        if (write_some()) continue;
        if (closed_) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd writable{fd_, POLLOUT, 0};
        if (poll(&writable, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) < 0 &&
            errno != EINTR)
            break;
    }
    const bool all_out = buffered() == 0;
    const std::uint64_t unwritten = waiting_lines();
    const bool stalled = dropping_;
    const std::uint64_t dropped_in_stall = dropped_in_stall_;
    finished_ = true;
    dropping_ = false;
    drop(unwritten);
    buffer_.clear();
    head_ = 0;
    if (!options_.notices) return all_out;  // a stalled standard error cannot say it
    std::string text;
    const auto add = [&text](const std::string& part) {
        text += (text.empty() ? "" : "; ") + part;
    };
    if (stalled) add(lines_text(dropped_in_stall) + " dropped while its reader was stalled");
    if (unwritten != 0) add(lines_text(unwritten) + " still waiting not written at the stop");
    if (closed_ && dropped_since_closed_ != 0)
        add(lines_text(dropped_since_closed_) + " dropped since it closed");
    if (!text.empty()) notice(options_.name + ": " + text);
    return all_out;
}

}  // namespace monitor
