#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "monitor/line/byte_stream.h"
#include "monitor/line/line_opener.h"
#include "tests/support/rtu_frames.h"

namespace monitor_test {

using Bytes = std::vector<unsigned char>;

// A line the test plays the far end of: it sees every request and hands in
// reply bytes, errors and stalls when the test says so.
class FakeStream : public monitor::ByteStream {
public:
    // `seen_by` points at this stream until it is destroyed.
    explicit FakeStream(FakeStream** seen_by = nullptr) : seen_by_(seen_by) {}
    ~FakeStream() override {
        if (seen_by_ != nullptr && *seen_by_ == this) *seen_by_ = nullptr;
    }
    FakeStream(const FakeStream&) = delete;
    FakeStream& operator=(const FakeStream&) = delete;

    void start(ReadHandler on_bytes, ErrorHandler on_error) override {
        on_bytes_ = std::move(on_bytes);
        on_error_ = std::move(on_error);
    }
    void write(Bytes bytes, std::function<void()> on_sent) override {
        written.push_back(std::move(bytes));
        if (takes_writes) on_sent();
    }
    void hold() override { held = true; }
    void resume() override {
        held = false;
        Bytes waiting;
        waiting.swap(held_bytes);
        if (!waiting.empty()) deliver(waiting);
    }
    std::size_t pending_input() const override { return pending + held_bytes.size(); }
    bool wire_timed() const override { return wire; }
    void close() override { closed = true; }

    // Bytes from the far end: handed over at once, or kept while the
    // reader holds, as the system would.
    void receive(const Bytes& bytes) {
        if (held) {
            held_bytes.insert(held_bytes.end(), bytes.begin(), bytes.end());
        } else {
            deliver(bytes);
        }
    }
    void fail(const std::string& why) { on_error_(why); }

    std::vector<Bytes> written;
    std::vector<Bytes> delivered;  // each chunk the reader was handed
    bool held = false;
    Bytes held_bytes;
    bool takes_writes = true;
    bool wire = false;
    std::size_t pending = 0;
    bool closed = false;

private:
    void deliver(Bytes bytes) {
        delivered.push_back(bytes);
        on_bytes_(bytes.data(), bytes.size());
    }

    FakeStream** seen_by_;
    ReadHandler on_bytes_;
    ErrorHandler on_error_;
};

// Opens FakeStreams, or fails while `refuse` holds a reason.
class FakeOpener : public monitor::LineOpener {
public:
    explicit FakeOpener(boost::asio::io_context& io) : io_(io) {}
    void open(Done done) override {
        ++opens;
        boost::asio::post(io_, [this, done = std::move(done)] {
            if (!refuse.empty()) {
                done(nullptr, refuse);
                return;
            }
            auto stream = std::make_unique<FakeStream>(&current);
            stream->takes_writes = next_takes_writes;
            current = stream.get();
            done(std::move(stream), {});
        });
    }
    void cancel() override {}

    FakeStream* current = nullptr;  // the open stream, if any
    std::string refuse;
    bool next_takes_writes = true;
    unsigned opens = 0;

private:
    boost::asio::io_context& io_;
};

}  // namespace monitor_test
