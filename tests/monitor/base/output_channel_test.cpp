// The output channel on real pipes: a reader that never reads, one that
// reads slowly, one that goes away. Nothing here may block: a write that did
// would hang the test (ctest's timeout ends it).
#include "monitor/base/output_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using monitor::OutputChannel;

// A pipe whose read end the test holds; the channel gets the write end.
class Pipe {
public:
    // Only the read end is made non-blocking. The two ends of a pipe have separate file status
    // flags, so the write end stays as pipe2 made it, which the blocking-mode test below relies
    // on.
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_ = fds[0];
        write_ = fds[1];
        fcntl(read_, F_SETFL, fcntl(read_, F_GETFL) | O_NONBLOCK);
    }
    // The close methods set their descriptor to -1, so an end a test has already closed is not
    // closed twice here. Tests declare the Pipe before the channel, so the channel is destroyed
    // while its descriptor is still open.
    ~Pipe() {
        close_reader();
        close_writer();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int writer() const { return write_; }
    void close_reader() {
        if (read_ >= 0) close(read_);
        read_ = -1;
    }
    void close_writer() {
        if (write_ >= 0) close(write_);
        write_ = -1;
    }
    // What the pipe holds now, at most `most` bytes; never waits.
    std::string take(std::size_t most = SIZE_MAX) {
        std::string out;
        char chunk[4096];
        while (out.size() < most) {
            // The request is cut to what is still missing, so `out` never grows past `most`. With
            // 999 asked and an empty pipe, read gives -1 instead of waiting; with the writer gone
            // it gives 0. Both end the loop.
            const ssize_t n = read(read_, chunk, std::min(sizeof chunk, most - out.size()));
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

// Each newline ends one entry, and `start` finishes one past the last newline. Text that ends in a
// newline, or is empty, leaves it at the size; "a\nb" leaves it at 2 of 3, and the check fails
// naming "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "a line was cut: " << text.substr(start);
    return out;
}

// Line i, `size` bytes, its number first so that a cut or a swap shows.
std::string numbered_line(unsigned i, std::size_t size = 100) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(size, static_cast<char>('a' + i % 26));
    return line;
}

class OutputChannelTest : public ::testing::Test {
protected:
    // The notice callback stores into the fixture, which outlives each test's local channel, so a
    // notice given as the channel ends still has somewhere to go.
    OutputChannel::Options options(std::size_t limit) {
        return {
            "standard output", limit, [this](const std::string& l) { notices.push_back(l); }, {}};
    }

    // Writes lines until one is dropped (the pipe and the buffer full), then
    // `extra` more; returns the lines taken. Each write must return at once.
    std::vector<std::string> fill(OutputChannel& channel, unsigned extra, unsigned& written) {
        std::vector<std::string> taken;
        unsigned dropped = 0;
        // The loop ends after `extra` + 1 drops: 500 gives 501, and 0 stops at the first. The
        // upper bound ends it if the channel never drops. The io_context is not run here, so the
        // loop gets no chance to empty the buffer.
        for (unsigned i = 0; i < 100000 && dropped <= extra; ++i) {
            // `written` counts each attempt, taken or not, so callers get the number dropped as
            // `written` less the lines taken. It also keeps the line numbers running on after the
            // fill.
            const std::string line = numbered_line(written++);
            const auto before = Clock::now();
            if (channel.write_line(line)) {
                taken.push_back(line);
            } else {
                ++dropped;
            }
            EXPECT_LT(Clock::now() - before, 1s) << "a write waited (one that blocked would hang)";
        }
        return taken;
    }

    // Reads the pipe and runs the loop until the channel has nothing left
    // and the pipe is empty.
    std::string drain(OutputChannel& channel, Pipe& pipe) {
        std::string got;
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            // Reading first makes room in the pipe, then the loop runs so that the channel can
            // write into that room. One without the other would stop as soon as the pipe was full
            // or empty.
            got += pipe.take();
            io.run_for(5ms);
            // An io_context that ran out of work stays stopped, and later runs would return at
            // once without this.
            io.restart();
            if (channel.buffered() == 0) {
                // The last run may have moved bytes into the pipe after the read above, so an
                // empty buffer alone does not mean everything was read.
                got += pipe.take();
                return got;
            }
        }
        ADD_FAILURE() << "the channel did not drain: " << channel.buffered() << " bytes left";
        return got;
    }

    // The channels hold on to this context, so it has to outlive them; they are locals of the test
    // bodies and go first.
    boost::asio::io_context io;
    std::vector<std::string> notices;
};

TEST_F(OutputChannelTest, AReaderThatNeverReadsNeverBlocksAWriteAndWholeLinesAreDroppedAndCounted) {
    Pipe pipe;
    constexpr std::size_t kLimit = 16 * 1024;
    OutputChannel channel(io, pipe.writer(), options(kLimit));
    unsigned written = 0;
    const std::vector<std::string> taken = fill(channel, 500, written);
    io.run_for(50ms);  // the loop has nothing to write into: still full
    io.restart();

    EXPECT_EQ(channel.dropped(), written - taken.size());
    // 500 extra drops after the first one.
    EXPECT_GE(channel.dropped(), 501U);
    EXPECT_LE(channel.buffered(), kLimit);
    // A line of 101 bytes was refused, so less than that was free: more than 16384 - 101 = 16283
    // bytes must be waiting. 162 whole lines make 16362, and one more would make 16463, over the
    // bound.
    EXPECT_GT(channel.buffered(), kLimit - 101) << "dropped while there was room";
    EXPECT_TRUE(channel.dropping());
    ASSERT_EQ(notices.size(), 1U) << "one line when dropping starts";
    EXPECT_NE(notices[0].find("standard output: its reader is not keeping up"), std::string::npos)
        << notices[0];

    // The reader comes back: everything taken arrives, whole and in order,
    // and one line tells how many were dropped.
    const std::vector<std::string> got = split_lines(drain(channel, pipe));
    // Comparing with the lines write_line accepted shows both directions: nothing accepted is
    // lost, and nothing refused turns up in the pipe.
    EXPECT_EQ(got, taken);
    ASSERT_EQ(notices.size(), 2U) << "one line when dropping stops";
    EXPECT_EQ(notices[1], "standard output: writing again; " +
                              std::to_string(written - taken.size()) +
                              " lines dropped while its reader was stalled");
    EXPECT_FALSE(channel.dropping());

    // And lines flow again, with nothing more said.
    for (unsigned i = 0; i < 10; ++i) EXPECT_TRUE(channel.write_line(numbered_line(written++)));
    EXPECT_EQ(split_lines(drain(channel, pipe)).size(), 10U);
    EXPECT_EQ(notices.size(), 2U);
    // With nothing waiting and the earlier drops already reported, finish succeeds and adds no
    // notice.
    EXPECT_TRUE(channel.finish(Clock::now() + 1s));
    EXPECT_EQ(notices.size(), 2U) << "nothing to say at the end";
}

TEST_F(OutputChannelTest, AReaderThatBarelyKeepsUpGivesOnePairOfLinesNotOnePerLine) {
    Pipe pipe;
    constexpr std::size_t kLimit = 16 * 1024;
    OutputChannel channel(io, pipe.writer(), options(kLimit));
    unsigned written = 0;
    // With no extra drops the fill stops at the first refused line, so the loop below starts with
    // the channel already dropping.
    std::size_t taken = fill(channel, 0, written).size();
    // The reader takes a page at a time; the writer writes after each bite.
    // Lines that would fit are still dropped until half the bound is free.
    unsigned dropped_with_room = 0;
    // Each bite frees up to 4096 bytes while the writer adds at most 101, so the reader gains
    // steadily and the stall ends within the 40 bites. After that the buffer does not fill again,
    // hence one pair of notices.
    for (int bite = 0; bite < 40; ++bite) {
        pipe.take(4096);
        io.run_for(5ms);
        io.restart();
        // Room and state are taken before the write, because the write itself may end the
        // dropping. After the first bite about 12 of the 16 KiB can still wait: a line would fit,
        // but half the bound is not yet free, so it is refused.
        const bool room = channel.buffered() + 101 <= kLimit;
        const bool dropping = channel.dropping();
        if (channel.write_line(numbered_line(written++))) {
            ++taken;
        } else if (room && dropping) {
            ++dropped_with_room;
        }
        EXPECT_LE(notices.size(), 2U) << "bite " << bite;
    }
    EXPECT_GT(dropped_with_room, 0U) << "the buffer never had room while dropping";
    drain(channel, pipe);
    ASSERT_EQ(notices.size(), 2U) << "one stall, one pair of lines";
    EXPECT_NE(notices[1].find(std::to_string(written - taken) + " lines dropped"),
              std::string::npos)
        << notices[1];
}

TEST_F(OutputChannelTest, AClosedReaderEndsTheOutputAloneWithoutASignal) {
    // As a program starts: SIGPIPE would end it.
    std::signal(SIGPIPE, SIG_DFL);
    Pipe pipe;
    OutputChannel channel(io, pipe.writer(), options(4096));
    // The only read end is gone before anything is written, so the first write already fails with
    // EPIPE, the "Broken pipe" of the notice.
    pipe.close_reader();

    EXPECT_FALSE(channel.write_line("first"));  // this process is still here
    EXPECT_TRUE(channel.closed());
    // The line that met the closed pipe counts as dropped, and is also the "1 waiting" in the
    // notice.
    EXPECT_EQ(channel.dropped(), 1U);
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0],
              "standard output: closed (Broken pipe); its lines are dropped from now on "
              "(1 waiting)");
    // Later lines are counted, never written again.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(channel.write_line("later"));
    io.run_for(20ms);
    // "first" and the five later lines make 6. The count grows silently; the total is told only by
    // finish.
    EXPECT_EQ(channel.dropped(), 6U);
    EXPECT_EQ(notices.size(), 1U);

    // A closed output has nothing left to wait for, so finish reports success although lines were
    // lost.
    EXPECT_TRUE(channel.finish(Clock::now() + 1s));
    ASSERT_EQ(notices.size(), 2U);
    EXPECT_EQ(notices[1], "standard output: 6 lines dropped since it closed");
}

TEST_F(OutputChannelTest, AReaderThatGoesAwayWhileLinesWaitEndsTheWait) {
    Pipe pipe;
    OutputChannel channel(io, pipe.writer(), options(16 * 1024));
    unsigned written = 0;
    const std::size_t taken = fill(channel, 3, written).size();
    // Whole lines of 101 bytes wait in the buffer, so the division gives their number: 16362 bytes
    // are 162 lines. It has to be taken before the close, which empties the buffer.
    const std::size_t waiting = channel.buffered() / 101;
    pipe.close_reader();
    // The writable wait wakes up on the closed pipe.
    const auto deadline = Clock::now() + 2s;
    // No line is written after the reader leaves, so the channel can learn of it only through the
    // loop.
    while (!channel.closed() && Clock::now() < deadline) {
        io.run_for(10ms);
        io.restart();
    }
    ASSERT_TRUE(channel.closed());
    EXPECT_EQ(channel.buffered(), 0U);
    // Lines refused during the stall and lines accepted but never delivered both count: 4 refused
    // and 162 waiting would make 166.
    EXPECT_EQ(channel.dropped(), written - taken + waiting);
    ASSERT_EQ(notices.size(), 2U);
    // The first notice told of the stall. The closing one replaces "writing again" and keeps the
    // two kinds of loss apart.
    EXPECT_EQ(notices[1],
              "standard output: closed (Broken pipe); its lines are dropped from now "
              "on (" +
                  std::to_string(waiting) + " waiting, " + std::to_string(written - taken) +
                  " dropped before while it stalled)");
}

TEST_F(OutputChannelTest, FinishGivesUpAtItsDeadlineAndSaysWhatWasLeft) {
    Pipe pipe;
    OutputChannel channel(io, pipe.writer(), options(16 * 1024));
    unsigned written = 0;
    const std::size_t taken = fill(channel, 2, written).size();
    const std::size_t waiting = channel.buffered() / 101;

    const auto asked = Clock::now();
    // Nobody reads the pipe, so finish can only run out its time. The lower limit below allows 10
    // ms for timer rounding, and the upper one leaves room for a slow machine.
    EXPECT_FALSE(channel.finish(asked + 200ms));
    const auto took = Clock::now() - asked;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s) << "finish waited past its deadline";
    ASSERT_EQ(notices.size(), 2U);
    EXPECT_EQ(notices[1], "standard output: " + std::to_string(written - taken) +
                              " lines dropped while its reader was stalled; " +
                              std::to_string(waiting) +
                              " lines still waiting not written at the stop");
    // Lines left at the deadline join the dropped count, though the notice lists them separately.
    EXPECT_EQ(channel.dropped(), written - taken + waiting);
    EXPECT_FALSE(channel.write_line("after the end"));
    // What went into the pipe is whole lines only.
    split_lines(pipe.take());
}

TEST_F(OutputChannelTest, FinishWritesWhatWaitsToAReaderThatReads) {
    Pipe pipe;
    std::string got;
    unsigned written = 0;
    std::vector<std::string> taken;
    {
        // The bound of 1 MiB holds everything: 3000 lines of 50 to 349 bytes with their newlines
        // are 601500 bytes. That is also far more than a pipe holds by default on Linux, so some
        // must wait.
        OutputChannel channel(io, pipe.writer(), options(1 << 20));
        for (unsigned i = 0; i < 3000; ++i) {
            const std::string line = numbered_line(written++, 50 + i % 300);
            if (channel.write_line(line)) taken.push_back(line);
        }
        ASSERT_GT(channel.buffered(), 0U) << "the pipe took everything: nothing to finish";
        std::size_t bytes = 0;
        for (const std::string& line : taken) bytes += line.size() + 1;
        // finish keeps this thread busy, so the reading needs one of its own. The reader stops
        // once it has all the bytes, or at a deadline later than that of finish, so the join
        // cannot hang.
        std::thread reader([&] {
            const auto deadline = Clock::now() + 10s;
            while (got.size() < bytes && Clock::now() < deadline) {
                got += pipe.take();
                std::this_thread::sleep_for(1ms);
            }
        });
        // EXPECT rather than ASSERT: an early return would destroy a thread not yet joined, which
        // ends the program.
        EXPECT_TRUE(channel.finish(Clock::now() + 5s));
        // The reader appends to `got` without a lock, so it may be looked at only after the join.
        reader.join();
    }
    EXPECT_EQ(split_lines(got), taken);
    EXPECT_TRUE(notices.empty());
}

TEST_F(OutputChannelTest, ALineLongerThanAnAtomicWriteArrivesWholeThroughSmallReads) {
    Pipe pipe;
    OutputChannel channel(io, pipe.writer(), options(1 << 20));
    std::vector<std::string> lines;
    for (unsigned i = 0; i < 40; ++i) {
        // Every third line is over PIPE_BUF, so a non-blocking write may put only part of it into
        // the pipe. The channel then has to go on from the right byte, and with no other line in
        // between.
        lines.push_back(numbered_line(i, i % 3 == 0 ? 3 * PIPE_BUF + 17 : 700));
        ASSERT_TRUE(channel.write_line(lines.back()));
    }
    std::string got;
    const auto deadline = Clock::now() + 5s;
    while ((channel.buffered() > 0 || got.size() < 40) && Clock::now() < deadline) {
        // Small reads that match no line length free the pipe in uneven steps, so writes resume in
        // the middle of lines.
        got += pipe.take(999);
        io.run_for(1ms);
        io.restart();
    }
    got += pipe.take();
    EXPECT_EQ(split_lines(got), lines);
}

TEST_F(OutputChannelTest, ALineLongerThanTheBoundIsDroppedAndBothLinesAreSaid) {
    Pipe pipe;
    OutputChannel channel(io, pipe.writer(), options(1000));
    // 2000 bytes can never fit under a bound of 1000, even with the buffer empty, so this line
    // starts a stall by itself.
    EXPECT_FALSE(channel.write_line(std::string(2000, 'x')));
    // Nothing waits, so the stall ends with this very write: both notices are out before the loop
    // has run once.
    EXPECT_TRUE(channel.write_line("short"));
    ASSERT_EQ(notices.size(), 2U);
    EXPECT_EQ(notices[1],
              "standard output: writing again; 1 line dropped while its reader was "
              "stalled");
    EXPECT_EQ(pipe.take(), "short\n");
}

TEST_F(OutputChannelTest, StandardErrorCountsSilentlyAndSaysTheCountInItselfOnceItDrains) {
    Pipe pipe;
    // No notice callback is given, since standard error has no other place to report to. The last
    // option supplies the text its own report line starts with.
    OutputChannel channel(io, pipe.writer(), {"standard error", 16 * 1024, {}, [] {
                              return std::string("12:00:00 smd-host: ");
                          }});
    unsigned written = 0;
    const std::size_t taken = fill(channel, 9, written).size();
    const std::vector<std::string> got = split_lines(drain(channel, pipe));
    // The one line more is the channel's own report. It comes after the accepted lines, and gives
    // 10 drops: the first and the 9 extra.
    ASSERT_EQ(got.size(), taken + 1);
    EXPECT_EQ(got.back(), "12:00:00 smd-host: standard error: writing again; " +
                              std::to_string(written - taken) +
                              " lines dropped while its reader was stalled");
}

TEST_F(OutputChannelTest, OtherWritersOfThePipeKeepTheirBlockingMode) {
    Pipe pipe;
    {
        OutputChannel channel(io, pipe.writer(), options(4096));
        // O_NONBLOCK belongs to the open file description, which duplicated and inherited
        // descriptors share. Set there, it would make writes of other users of the pipe fail with
        // EAGAIN.
        EXPECT_EQ(fcntl(pipe.writer(), F_GETFL) & O_NONBLOCK, 0)
            << "the channel's non-blocking mode reached the shared file description";
        EXPECT_TRUE(channel.write_line("one"));
    }
    EXPECT_EQ(pipe.take(), "one\n");
    // F_GETFD fails on a closed descriptor, so this shows that the channel left the caller's
    // descriptor open when it was destroyed.
    EXPECT_NE(fcntl(pipe.writer(), F_GETFD), -1) << "the channel closed a descriptor not its own";
}

TEST_F(OutputChannelTest, ASocketIsMadeNonBlockingWhileTheChannelLivesOnly) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    {
        OutputChannel channel(io, fds[1], options(4096));
        // Unlike with a pipe, the flag is set on the socket the caller passed in, so it has to be
        // taken back when the channel ends, as checked after the block.
        EXPECT_NE(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
        EXPECT_TRUE(channel.write_line("over a socket"));
    }
    EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0) << "the flags were not put back";
    // Zeroed because read adds no terminator; the 13 characters and their newline make the 14
    // bytes expected.
    char text[64] = {};
    EXPECT_EQ(read(fds[0], text, sizeof text), 14);
    EXPECT_STREQ(text, "over a socket\n");
    close(fds[0]);
    close(fds[1]);
}

// Only the null device is an output nobody reads; a terminal, a pipe, a file
// and a socket are read, and a closed output still counts what it drops.
TEST_F(OutputChannelTest, OnlyTheNullDeviceIsAnOutputNobodyReads) {
    struct Case {
        const char* name;
        std::function<int()> open;  // a descriptor of the channel's own, or -1
        bool discards;
    };
    // Kept outside the cases because the socket case hands out only one end; the other must stay
    // open during its check and is closed after the loop.
    int pair[2] = {-1, -1};
    const Case cases[] = {
        {"/dev/null", [] { return open("/dev/null", O_WRONLY | O_CLOEXEC); }, true},
        {"a terminal", [] { return posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC); }, false},
        {"a pipe",
         [] {
             int fds[2];
             if (pipe2(fds, O_CLOEXEC) != 0) return -1;
             close(fds[0]);  // a pipe whose reader left is still not the null device
             return fds[1];
         },
         false},
        {"a file", [] { return fileno(tmpfile()); }, false},
        {"a socket",
         [&pair] {
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
             return pair[1];
         },
         false},
    };
    for (const Case& c : cases) {
        const int fd = c.open();
        ASSERT_GE(fd, 0) << c.name;
        {
            // The inner block destroys the channel before its descriptor is closed below.
            OutputChannel channel(io, fd, options(4096));
            EXPECT_EQ(channel.discards(), c.discards) << c.name;
        }
        if (std::string(c.name) != "a file") close(fd);  // tmpfile's goes at exit
    }
    if (pair[0] >= 0) close(pair[0]);
    const int closed = open("/dev/null", O_WRONLY | O_CLOEXEC);
    close(closed);
    // The number once meant the null device but is closed now, and the test opens nothing in
    // between that could take it over. The channel must not treat it as an output nobody reads, or
    // its drops would go uncounted.
    OutputChannel gone(io, closed, options(4096));
    EXPECT_FALSE(gone.discards()) << "a closed output no longer counts its drops";
    EXPECT_FALSE(gone.write_line("lost"));
    EXPECT_EQ(gone.dropped(), 1U);
}

}  // namespace
