/*
 * Judges a message by topic, then payload, then time since the last answer.
 */
#include "monitor/upstream/state_requests.h"

#include "monitor/upstream/upstream_message.h"

namespace monitor {

StateRequests::Verdict StateRequests::offer(std::string_view topic, const void* payload,
                                            std::size_t size, Time now) {
    if (topic != topic_) return Verdict::OtherTopic;
    // Without answered_, a first request within 10 s of the clock's epoch would be refused.
    if (parse_request(payload, size) != Request::State ||
        (answered_ && now - last_answer_ < kInterval)) {
        ++ignored_;
        return Verdict::Ignored;
    }
    answered_ = true;
    last_answer_ = now;
    return Verdict::Answer;
}

}  // namespace monitor
