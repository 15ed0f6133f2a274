/*
 * Carries bytes between an open serial port or TCP socket and a reader, on the event loop. start()
 * stores the handlers and arms the first read; each finished read hands its bytes over and arms
 * the next unless the reader has held or closed the stream. resume() ends a hold by taking what
 * has already arrived, then goes back to the loop's reads. Both ways of reading share buffer_, and
 * a failure of a read or a write is reported through failed().
 */
#pragma once

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "monitor/line/byte_stream.h"

namespace monitor {

// A serial port or a TCP socket as the host's byte stream.
template <class Socket>
class AsioStream : public ByteStream {
public:
    AsioStream(Socket socket, bool wire_timed)
        : socket_(std::move(socket)), wire_timed_(wire_timed) {}
    ~AsioStream() override { close(); }

    void start(ReadHandler on_bytes, ErrorHandler on_error) override {
        on_bytes_ = std::move(on_bytes);
        on_error_ = std::move(on_error);
        read();
    }

    void write(std::vector<unsigned char> bytes, std::function<void()> on_sent) override {
        // async_write() only refers to the bytes, so the handler shares ownership of them until
        // the write has ended.
        auto frame = std::make_shared<std::vector<unsigned char>>(std::move(bytes));
        boost::asio::async_write(
            socket_, boost::asio::buffer(*frame),
            [this, frame, on_sent](const boost::system::error_code& ec, std::size_t) {
                if (!ec) {
                    // An aborted write comes from close() on this side, not from a failure of the
                    // line.
                    on_sent();
                } else if (ec != boost::asio::error::operation_aborted) {
                    failed(ec.message());
                }
            });
    }

    // Only sets a flag: a read already on the loop still completes and delivers, but arms no
    // further one.
    void hold() override { held_ = true; }

    void resume() override {
        // Cleared before the bytes are handed over, because the reader may call hold() again from
        // on_bytes_; the check at the end must see that.
        held_ = false;
        // Only what the system holds is read: the call never waits.
        const std::size_t waiting = std::min(pending_input(), buffer_.size());
        // With 600 bytes waiting, 512 are taken here and the other 88 are left to the read armed
        // below. With none waiting, the direct read is skipped.
        if (waiting > 0) {
            const ssize_t n = ::read(socket_.native_handle(), buffer_.data(), waiting);
            if (n > 0) {
                on_bytes_(buffer_.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                failed("closed by the far end");
                return;
            } else if (errno != EAGAIN && errno != EINTR) {
                failed(std::strerror(errno));
                return;
            }
        }
        // The reader may have closed or held the stream while it had the bytes, and a second read
        // must not be armed beside one still on the loop.
        if (!held_ && !reading_ && socket_.is_open()) read();
    }

    std::size_t pending_input() const override {
        int n = 0;
        // native_handle() is not const in asio, hence the cast. A failed query counts as nothing
        // waiting.
        if (ioctl(const_cast<Socket&>(socket_).native_handle(), FIONREAD, &n) != 0 || n < 0)
            return 0;
        return static_cast<std::size_t>(n);
    }

    bool wire_timed() const override { return wire_timed_; }

    void close() override {
        // Makes a repeated call harmless: the destructor closes again after an explicit close().
        if (!socket_.is_open()) return;
        if constexpr (std::is_same_v<Socket, boost::asio::serial_port>) {
            // Output a stopped far end never took would hold close() until
            // the driver's drain time runs out: drop it. And a pty keeps the
            // exclusive flag while its other end is open: give it back, or a
            // reopen (not as root) would be refused.
            tcflush(socket_.native_handle(), TCIOFLUSH);
            ioctl(socket_.native_handle(), TIOCNXCL);
        }
        boost::system::error_code ignored;
        // Ends a pending read or write with operation_aborted, which their handlers do not report
        // as a failure.
        socket_.close(ignored);
    }

private:
    void read() {
        reading_ = true;
        socket_.async_read_some(boost::asio::buffer(buffer_),
                                [this](const boost::system::error_code& ec, std::size_t n) {
                                    // Cleared before the handler runs, so that a resume() from
                                    // inside it can arm the next read; the check after on_bytes_
                                    // then finds reading_ set and adds no second one.
                                    reading_ = false;
                                    if (ec) {
                                        if (ec != boost::asio::error::operation_aborted)
                                            failed(ec == boost::asio::error::eof ? "closed by the far end"
                                                                        : ec.message());
                                        return;
                                    }
                                    on_bytes_(buffer_.data(), n);
                                    if (socket_.is_open() && !held_ && !reading_) read();
                                });
    }

    void failed(const std::string& why) {
        // A read and a write can both fail on the same lost line; on_error_ hears only the first.
        if (failed_) return;
        failed_ = true;
        on_error_(why);
    }

    Socket socket_;
    bool wire_timed_;
    bool failed_ = false;
    bool held_ = false;
    bool reading_ = false;  // a read is on the loop
    // Lent to on_bytes_ for the call; the next read overwrites it.
    std::array<unsigned char, 512> buffer_{};
    ReadHandler on_bytes_;
    ErrorHandler on_error_;
};

}  // namespace monitor
