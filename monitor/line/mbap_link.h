#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "monitor/line/mbap_frame.h"

namespace monitor {

// A Modbus TCP connection as the line poller sees it: RTU requests go out
// in MBAP frames, each with the next transaction id, and only the reply to
// the one request awaited comes back, as the RTU frame a serial line would
// have carried. A reply for an earlier transaction (one that came too late),
// another unit or another function is a frame of its own, dropped.
class MbapLink {
public:
    struct Frame {
        MbapVerdict verdict = MbapVerdict::Incomplete;
        std::vector<unsigned char> rtu;  // Matching only
        std::size_t bytes = 0;           // what the frame took from the input
    };

    // The frame to send for an RTU request; its reply is awaited from now.
    std::vector<unsigned char> request(const std::vector<unsigned char>& rtu);
    // The awaited reply is given up (timed out, abandoned): when it comes it
    // is Unmatched.
    void forget() { expected_.reset(); }
    // A new connection: nothing buffered, nothing awaited.
    void reset();

    void feed(const unsigned char* data, std::size_t size);
    // The next whole frame in the input, or nothing while it is incomplete.
    // A Malformed frame takes everything buffered: the stream is out of step.
    std::optional<Frame> next();

private:
    std::uint16_t next_transaction_ = 0;
    std::optional<MbapExpectation> expected_;
    std::vector<unsigned char> input_;
};

}  // namespace monitor
