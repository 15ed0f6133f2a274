#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "monitor/store/rows.h"

namespace monitor {

// What the upstream link needs of the store, and nothing more: the outbox it
// forwards, the acknowledgements it writes back, and what it republishes on
// request. RoundStore is the one in the host; the link's tests have their
// own in memory. Header only (CMake target monitor_store_rows).
class UpstreamOutbox {
public:
    virtual ~UpstreamOutbox() = default;

    // Commits whatever waits now: the rounds still in memory join the outbox.
    virtual void commit_now() = 0;
    // The broker has the message: it leaves the outbox with the next commit,
    // and is passed over by outbox_after() until then.
    virtual void acknowledge(std::int64_t id) = 0;
    // Messages after `id` not acknowledged yet, oldest first, at most
    // `count`; empty when they cannot be read.
    virtual std::vector<OutboxRow> outbox_after(std::int64_t id, std::size_t count) = 0;
    virtual OutboxStatus outbox_status() = 0;
    // Messages the bound removed, ever (nothing is read for it).
    virtual std::uint64_t outbox_dropped() const = 0;
    // Each device's newest record with the sequence number it went out with.
    virtual std::vector<LastRecord> last_records() = 0;

protected:
    UpstreamOutbox() = default;
    UpstreamOutbox(const UpstreamOutbox&) = default;
    UpstreamOutbox& operator=(const UpstreamOutbox&) = default;
};

}  // namespace monitor
