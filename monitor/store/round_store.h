#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/base/backoff.h"
#include "monitor/base/host_clock.h"
#include "monitor/store/history_source.h"
#include "monitor/store/host_database.h"
#include "monitor/store/store_report.h"
#include "monitor/store/upstream_outbox.h"

namespace monitor {

struct StoreOptions {
    // Rounds are grouped into one commit per interval (0: each round its own).
    std::chrono::milliseconds commit_interval{5000};
    double retention_days = 30;      // history kept per data id (0: for ever)
    std::uint64_t max_bytes = 0;     // history pruned to keep the file about this size (0: no bound)
    std::size_t queue_limit = 1000;  // rounds kept in memory while the store fails (at least 1)
    std::chrono::milliseconds retry_min{1000};   // the wait before the first retry, doubled
    std::chrono::milliseconds retry_max{60000};  // after each failed one up to this
    std::size_t outbox_limit = 0;                // upstream messages kept (0: no outbox)
};

// The host's database writer, which spares the flash and never stops the
// host. Rounds wait in memory and are committed together once per commit
// interval (nothing is written while nothing comes), at once when they are
// urgent. A round that cannot be written (disk full, I/O error, lock held)
// waits in a bounded queue, in order, and is written when a later retry
// succeeds.
//
// The file is held for the store's life: no other connection, in this
// process or another, can open it meanwhile. Before each commit the store
// checks that the file at the path is still the one open; one deleted or
// replaced is said and a new one started, the rounds waiting written into
// it. A file found damaged (corrupt pages at the start's check, or met by a
// write or a read later) is set aside under a name with the time
// (PATH.corrupt-20261215T210501Z) and a new one started the same way.
class RoundStore : public UpstreamOutbox, public HistorySource {
public:
    // One line per change of state, never one per attempt. Must not throw.
    using Report = StoreReport;

    // Opens or creates the database, holds it, and checks its pages (a
    // damaged one is set aside, said, and a new one made). Throws
    // DatabaseError when it cannot be opened at all (folder missing, no
    // permission, read-only file system, not a database) or another process
    // holds it (named where the kernel says which); a full disk or an I/O
    // error only starts it failing.
    RoundStore(boost::asio::io_context& io, const std::string& path, StoreOptions options,
               Report report);
    // One last attempt at the queued rounds; what is still not written is
    // reported as lost.
    ~RoundStore() override;
    RoundStore(const RoundStore&) = delete;
    RoundStore& operator=(const RoundStore&) = delete;

    // Read at start; empty when there is none or it cannot be read.
    std::optional<CacheEntry> cached(unsigned data_id);

    // Keeps the round for the next commit, after every round before it; an
    // urgent one (it raised or cleared a signal) is committed at once with
    // all that waits. While the store fails, only queues it: the retry
    // timer writes.
    void save(RoundRows rows, bool urgent = false);
    // Commits whatever waits now (an alarm event that must not wait).
    void commit_now();

    // The outbox (with StoreOptions::outbox_limit). Told after each commit
    // that added messages; must not throw.
    void on_outbox(std::function<void()> listener) { outbox_listener_ = std::move(listener); }
    // The broker has the message: it leaves the outbox with the next commit,
    // within a commit interval (a flash write per message would be too many).
    void acknowledge(std::int64_t id);
    // Messages after `id` not acknowledged yet, oldest first; empty when the
    // file cannot be read.
    std::vector<OutboxRow> outbox_after(std::int64_t id, std::size_t count);
    OutboxStatus outbox_status() override;
    // Messages the bound removed, ever: kept in memory, nothing is read.
    std::uint64_t outbox_dropped() const { return file_->outbox_dropped(); }
    std::vector<LastRecord> last_records();
    void read_window(WindowPlace& place, std::size_t rows, const RowVisit& visit) override;
    // The signal log's newest entries, those still waiting for their commit
    // first. Throws DatabaseError when the file cannot be read.
    std::vector<LoggedSignal> recent_signals(std::optional<unsigned> data_id,
                                             std::size_t count) override;

    struct Status {
        bool healthy = true;
        std::size_t queued = 0;
        std::uint64_t dropped = 0;  // since the store was opened
    };
    Status status() const { return {!failing_, queue_.size(), dropped_}; }

    // For tests: the connection to the file now open, the only one that can
    // read it while the store lives.
    sqlite3* connection() const { return file_->connection(); }

private:
    std::unique_ptr<HostDatabase> open_file() const;
    bool set_up_file();
    bool file_in_place();
    bool set_aside();
    bool replace_file();
    bool after_read_failure();
    std::string error() const;
    void start_failing();
    void enqueue(RoundRows rows);
    void flush();
    void arm_commit();
    void retry();
    bool write_batch();
    void recovered();
    void arm(std::chrono::milliseconds delay);
    void say(const std::string& what) const;

    std::string path_;
    StoreOptions options_;
    Report report_;
    // Never null; replaced when the file is lost (deleted, replaced, set aside).
    std::unique_ptr<HostDatabase> file_;
    HostTimer timer_;
    Backoff backoff_;
    std::deque<RoundRows> queue_;
    std::vector<std::int64_t> acknowledged_;  // deleted with the next transaction
    std::function<void()> outbox_listener_;
    bool failing_ = false;
    bool commit_armed_ = false;
    bool dropping_ = false;  // the first drop of this outage is reported
    bool cache_unreadable_ = false;
    // The open file is no longer at the path (said already): a new one is due.
    bool lost_ = false;
    std::string open_error_;  // why no new file could be opened, while that lasts
    bool aside_refused_said_ = false;
    std::size_t written_ = 0;  // queued rounds written in this outage
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_in_outage_ = 0;
    // Handlers posted to the io_context run only while the store lives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace monitor
