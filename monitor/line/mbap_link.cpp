/*
 * Keeps one Modbus TCP connection's framing state: the transaction counter, the one reply awaited
 * and the bytes not yet framed. A request sets the expectation; received bytes are appended by
 * feed, and next is called repeatedly to take frames off the front until it returns nothing.
 */
#include "monitor/line/mbap_link.h"

namespace monitor {

std::vector<unsigned char> MbapLink::request(const std::vector<unsigned char>& rtu) {
    // The counter wraps from 65535 to 0, and a number is used up even when the request is too
    // short to frame.
    const std::uint16_t transaction = next_transaction_++;
    std::vector<unsigned char> frame = mbap_from_rtu(transaction, rtu.data(), rtu.size());
    if (frame.empty()) {
        expected_.reset();
    } else {
        // Replaces any earlier expectation, so a late reply to the previous request becomes
        // Unmatched.
        expected_ = MbapExpectation{transaction, rtu[0], rtu[1]};
    }
    return frame;
}

void MbapLink::reset() {
    expected_.reset();
    input_.clear();
}

void MbapLink::feed(const unsigned char* data, std::size_t size) {
    input_.insert(input_.end(), data, data + size);
}

std::optional<MbapLink::Frame> MbapLink::next() {
    const MbapReply reply = parse_mbap_reply(input_.data(), input_.size(), expected_);
    Frame frame{reply.verdict, {}, reply.length};
    switch (reply.verdict) {
        case MbapVerdict::Incomplete: return std::nullopt;
        case MbapVerdict::Malformed:
            frame.bytes = input_.size();
            input_.clear();
            return frame;
        case MbapVerdict::Matching:
            frame.rtu = rtu_from_mbap(input_.data(), reply.length);
            expected_.reset();  // a second copy of the reply is not taken again
            break;
        case MbapVerdict::Unmatched: break;
    }
    // Bytes past this frame stay buffered for the next call.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(reply.length));
    return frame;
}

}  // namespace monitor
