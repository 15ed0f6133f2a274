#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace monitor {

// The state-request protocol: a message on PREFIX/SITE/request whose payload
// is exactly "state" asks the host to publish its state again (status, each
// device's comm_lost, each device's newest record flagged replayed, the
// outbox). At most one such answer per kInterval, however often it is
// asked; anything else on the topic, and a request too soon, is ignored and
// counted (the outbox message's "ignored_requests"). No clock is read here:
// the caller gives the time of each message.
class StateRequests {
public:
    static constexpr std::chrono::seconds kInterval{10};
    // A time since any fixed epoch (the link gives HostClock's).
    using Time = std::chrono::steady_clock::duration;

    enum class Verdict {
        OtherTopic,  // not the request topic: neither answered nor counted
        Answer,      // publish the state now
        Ignored,     // not "state", or too soon after the last answer: counted
    };

    explicit StateRequests(std::string topic) : topic_(std::move(topic)) {}

    Verdict offer(std::string_view topic, const void* payload, std::size_t size, Time now);
    // Requests ignored since the link was made.
    std::uint64_t ignored() const { return ignored_; }

private:
    std::string topic_;
    bool answered_ = false;
    Time last_answer_{};
    std::uint64_t ignored_ = 0;
};

}  // namespace monitor
