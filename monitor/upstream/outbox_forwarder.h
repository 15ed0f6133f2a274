#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "monitor/store/upstream_outbox.h"

namespace monitor {

// The outbox forwarding protocol, without a broker, a client library, a
// clock or an event loop: which outbox messages go next and with which
// flag, how many may wait for the broker at once, which outbox message a
// broker's acknowledgement (by the client's message id) releases, and what
// a disconnect and a reconnect change.
//
// - In order, a window at a time: at most `window` outbox messages are
//   unacknowledged at once. The link's own messages (status, comm_lost,
//   outbox, the records republished on request) are tracked too, for the
//   goodbye, but take no room.
// - What the outbox holds when a connection comes up (kept through an
//   outage or a restart, or unacknowledged when a connection dropped) goes
//   flagged replayed; what is committed later does not.
// - An acknowledged message leaves the outbox with the store's next commit;
//   until then the store passes it over.
// - A disconnect forgets what was in flight: the next connection starts
//   over at the oldest message not acknowledged.
// - An acknowledgement of a message id not in flight (one of an earlier
//   connection, or one acknowledged already) releases nothing.
class OutboxForwarder {
public:
    // Enough to keep a slow link busy, few enough that a reconnect resends little.
    static constexpr std::size_t kWindow = 20;

    // Hands one outbox message to the client: the client's message id, or
    // nothing when the client could not take it (its connection is failing).
    using Send = std::function<std::optional<int>(const OutboxRow& row, bool replayed)>;

    explicit OutboxForwarder(UpstreamOutbox& outbox, std::size_t window = kWindow);

    // The broker accepted a connection. The rounds still in memory are
    // committed first; all that the outbox holds then goes flagged replayed.
    void connected();
    // The connection is gone: nothing is in flight any more, nothing is sent.
    void disconnected();
    bool up() const { return up_; }

    // Sends the outbox in order until the window is full. True once every
    // committed message has been handed to the client; false while the
    // window is full, the link is down, or when a send failed.
    bool pump(const Send& send);
    // One of the link's own messages went out with message id `mid`.
    void sent_own(int mid);
    // The broker acknowledged message id `mid`: the outbox message it
    // carried, now acknowledged to the outbox; nothing for one of the link's
    // own messages or an id not in flight.
    std::optional<std::int64_t> acknowledged(int mid);

    // Outbox messages unacknowledged: what fills the window.
    std::size_t outbox_in_flight() const;
    // Nothing at all is unacknowledged (the goodbye waits for this).
    bool settled() const { return in_flight_.empty(); }

private:
    UpstreamOutbox& outbox_;
    std::size_t window_;
    bool up_ = false;
    std::map<int, std::int64_t> in_flight_;  // message id to outbox id (0: the link's own)
    std::int64_t sent_upto_ = 0;             // handed over on this connection
    std::int64_t replay_upto_ = 0;           // the newest message when it came up
};

}  // namespace monitor
