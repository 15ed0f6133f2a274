#include "monitor/upstream/outbox_forwarder.h"

#include <vector>

namespace monitor {

OutboxForwarder::OutboxForwarder(UpstreamOutbox& outbox, std::size_t window)
    : outbox_(outbox), window_(window) {}

void OutboxForwarder::connected() {
    // What waits now was kept through an outage or a restart; rounds still
    // in memory join it first.
    outbox_.commit_now();
    replay_upto_ = outbox_.outbox_status().newest_id;
    sent_upto_ = 0;
    in_flight_.clear();
    up_ = true;
}

void OutboxForwarder::disconnected() {
    up_ = false;
    in_flight_.clear();
}

bool OutboxForwarder::pump(const Send& send) {
    while (up_ && outbox_in_flight() < window_) {
        const std::size_t room = window_ - outbox_in_flight();
        const std::vector<OutboxRow> rows = outbox_.outbox_after(sent_upto_, room);
        for (const OutboxRow& row : rows) {
            // Passed even when the client refuses it: the connection is
            // failing, and the next one starts over.
            sent_upto_ = row.id;
            const std::optional<int> mid = send(row, row.id <= replay_upto_);
            if (!mid) return false;
            in_flight_[*mid] = row.id;
        }
        if (rows.size() < room) return true;
    }
    return false;
}

void OutboxForwarder::sent_own(int mid) {
    in_flight_[mid] = 0;
}

std::optional<std::int64_t> OutboxForwarder::acknowledged(int mid) {
    const auto it = in_flight_.find(mid);
    if (it == in_flight_.end()) return std::nullopt;
    const std::int64_t id = it->second;
    if (id != 0) outbox_.acknowledge(id);
    in_flight_.erase(mid);
    if (id == 0) return std::nullopt;
    return id;
}

std::size_t OutboxForwarder::outbox_in_flight() const {
    std::size_t n = 0;
    for (const auto& entry : in_flight_) n += entry.second != 0 ? 1 : 0;
    return n;
}

}  // namespace monitor
