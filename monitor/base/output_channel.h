#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace monitor {

// One of the program's standard streams, written a line at a time without
// ever blocking the event loop or ending the program.
//
// A line is written at once when the output takes it; what it does not take
// waits in a bounded buffer that the loop drains when the output is writable
// again (the descriptor is non-blocking; a writable wait on the loop). When a
// line does not fit, whole lines are dropped and counted, never cut: one
// notice when dropping starts, one with the count when it stops, which is
// once the buffer has drained to half the bound (so a reader that keeps up
// barely gives one pair per stall, not one per line). A closed output
// (EPIPE, or any other write error) ends that output alone: what waits and
// every later line is dropped and counted, nothing is retried. SIGPIPE is
// ignored from the first channel on (where nobody handles it).
//
// Pipes and terminals are reopened through /proc/self/fd, so that the
// non-blocking mode is the channel's own and not that of the file
// description it shares with a shell or a `tee` on the same terminal;
// elsewhere (a socket) the descriptor's own flags are set, and restored when
// the channel goes. Writes to a pipe are whole lines of at most PIPE_BUF
// bytes together (atomic), so even a stop or a reader's exit between two
// writes leaves no half line.
class OutputChannel {
public:
    using Notice = std::function<void(const std::string& line)>;

    struct Options {
        std::string name;  // as notices call it, e.g. "standard output"
        std::size_t byte_limit = kDefaultByteLimit;
        // Where the channel says that it drops lines and that its output
        // closed. Empty: the channel counts silently while it is stalled and
        // says the count in its own output, after what `own_prefix` gives
        // then (the time and the program's name), once it drains (for
        // standard error, which has nowhere else to say it).
        Notice notices;
        std::function<std::string()> own_prefix;
    };

    // 1 MiB: some 400 JSON round lines (a genset's is about 2.5 KiB, its
    // record in hex), minutes of rounds for a handful of devices, enough to
    // ride out a reader that pauses (a paused `tee`, a log rotation), and
    // small against the board's memory. Past it, keeping older lines for a
    // reader that may never come back would only grow the host.
    static constexpr std::size_t kDefaultByteLimit = std::size_t{1} << 20;

    // The channel writes to `fd` (STDOUT_FILENO), which it never closes.
    OutputChannel(boost::asio::io_context& io, int fd, Options options);
    ~OutputChannel();
    OutputChannel(const OutputChannel&) = delete;
    OutputChannel& operator=(const OutputChannel&) = delete;

    // Queues one line (the newline is added) and writes what the output
    // takes now. False when the line was dropped. Never blocks.
    bool write_line(std::string_view line);

    // For the end of the program, without the loop: writes what waits until
    // it is out or the deadline passes, then says what was dropped and what
    // was left unwritten. Never waits past the deadline. True when all of it
    // went out. Lines written after it are dropped.
    bool finish(std::chrono::steady_clock::time_point deadline);

    // Lines dropped, ever (a full buffer, a closed output, left at finish).
    std::uint64_t dropped() const { return dropped_; }
    std::size_t buffered() const { return buffer_.size() - head_; }
    bool closed() const { return closed_; }
    // The output is the null device: no line written to it is ever read, so
    // a writer may skip making its lines. Anything else (a terminal, a pipe,
    // a file, a socket) is read; a closed one counts the lines it drops and
    // says the count, so it is still written to.
    bool discards() const { return null_device_; }
    bool dropping() const { return dropping_; }
    std::size_t byte_limit() const { return options_.byte_limit; }

private:
    void open_descriptor(int fd);
    // Writes what waits until the output would block; then waits for it.
    void pump();
    // One write of whole lines; false when the output would block or closed.
    bool write_some();
    void arm();
    void drop(std::uint64_t lines);
    void start_dropping();
    void maybe_stop_dropping();
    void close_output(int error);
    void notice(const std::string& text);
    std::size_t waiting_lines() const;

    Options options_;
    boost::asio::posix::stream_descriptor descriptor_;
    int fd_ = -1;
    bool owned_ = false;      // fd_ was opened by the channel (and is closed with it)
    bool null_device_ = false;
    int restore_flags_ = -1;  // the descriptor's flags to put back, where the channel set them
    std::string buffer_;      // whole lines, from head_ on
    std::size_t head_ = 0;
    bool waiting_ = false;     // a writable wait is armed
    unsigned generation_ = 0;  // of the armed wait: a stale completion is ignored
    bool dropping_ = false;
    bool closed_ = false;
    bool finished_ = false;
    int close_error_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_in_stall_ = 0;
    std::uint64_t dropped_since_closed_ = 0;
    // Completions posted to the loop run only while the channel lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace monitor
