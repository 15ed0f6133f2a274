#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitor/store/history_table.h"
#include "monitor/store/outbox_table.h"
#include "monitor/store/rows.h"
#include "monitor/store/signal_log_table.h"
#include "monitor/store/sqlite_file.h"
#include "monitor/store/store_report.h"

namespace monitor {

// The host's SQLite file: the history and cache (HistoryTable), the signal
// log (SignalLogTable) and, with an upstream link, the outbox (OutboxTable),
// on one connection (SqliteFile).
// A batch of rounds goes in one transaction across all of them.
class HostDatabase {
public:
    // Throws DatabaseError when the file cannot be opened for writing at all:
    // folder missing, no permission, read-only file system. `report` hears
    // what is worth a line but no failure (a journal that cannot be WAL).
    HostDatabase(const std::string& path, StoreReport report);
    HostDatabase(const HostDatabase&) = delete;
    HostDatabase& operator=(const HostDatabase&) = delete;

    const std::string& path() const { return file_.path(); }
    bool ready() const { return file_.ready(); }
    // Why the last step failed, as SQLite words it.
    const std::string& error() const { return file_.error(); }
    // The last failure may pass by itself: the disk full, an I/O error,
    // another connection holding the lock.
    bool fault_may_pass() const { return file_.fault_may_pass(); }
    // Another connection holds the file: another host.
    bool locked_out() const { return file_.locked_out(); }
    // Corrupt pages, or no longer a database.
    bool damaged() const { return file_.damaged(); }
    DatabaseError failure(const std::string& what) const { return file_.failure(what); }

    // The file held for this connection alone, its pages checked, WAL
    // journal, tables and write statements; once done, does nothing. False,
    // with nothing half-made, when a step fails.
    bool set_up();

    // Deleted, renamed or replaced since it was opened.
    bool moved() const { return file_.moved(); }
    bool looks_like_sqlite() const { return file_.looks_like_sqlite(); }
    bool wal_is(const std::string& name) const { return file_.wal_is(name); }
    // For tests: the one connection that can read the file while it is open.
    sqlite3* connection() const { return file_.handle(); }

    // History older than this many days is deleted a little at each write
    // (0: kept for ever); the cache is never pruned.
    // The signal log goes by the same days.
    void keep_days(double days) {
        history_.keep_days(days);
        signal_log_.keep_days(days);
    }
    // Past this many bytes of used pages the oldest history goes (0: no
    // bound); the signal log keeps a small share of them.
    void keep_bytes(std::uint64_t bytes) {
        history_.keep_bytes(bytes);
        signal_log_.keep_bytes(bytes);
    }

    // Keeps an outbox of upstream messages, at most `limit` of them (the
    // oldest records go first, signals last). Before set_up().
    void use_outbox(std::size_t limit) { outbox_.use(limit); }

    // Writes the rounds [first, last) in one transaction, with their outbox
    // messages and the deletion of the acknowledged ones; on failure rolls
    // it back and returns false. Only the newest cache entry of each data id
    // is written: the ones before it would be overwritten in the same
    // transaction anyway.
    template <class It>
    bool write(It first, It last, const std::vector<std::int64_t>& acknowledged = {}) {
        if (!begin()) return false;
        std::vector<const RoundRows*> newest_cache;
        for (; first != last; ++first) {
            if (!history_.add(*first) || !signal_log_.add(*first) || !outbox_.add(*first))
                return file_.abandon();
            if (first->cache) note_cache(newest_cache, *first);
        }
        for (const RoundRows* round : newest_cache) {
            if (!history_.write_cache(*round)) return file_.abandon();
        }
        if (!outbox_.settle(acknowledged) || !history_.prune() || !signal_log_.prune())
            return file_.abandon();
        return commit();
    }

    // Outbox messages after `id`, oldest first, at most `count`; nothing is
    // read when no message newer than `id` was committed.
    std::vector<OutboxRow> outbox_after(std::int64_t id, std::size_t count) {
        return outbox_.after(id, count);
    }
    OutboxStatus outbox_status() { return outbox_.status(); }
    // Messages the bound removed, ever.
    std::uint64_t outbox_dropped() const { return outbox_.dropped(); }
    // What the outbox keeps in memory, as last committed; a new file in
    // place of a lost one goes on from it (before set_up()).
    const OutboxCounters& outbox_counters() const { return outbox_.counters(); }
    void continue_outbox(const OutboxCounters& counters) { outbox_.continue_from(counters); }
    // Messages added by the last successful write.
    std::size_t outbox_added() const { return outbox_.added(); }
    // Per device with a cache entry: its record and the last record sequence number.
    std::vector<LastRecord> last_records() { return outbox_.last_records(); }

    // Throws DatabaseError when the cache cannot be read; a file whose
    // tables are not made yet has none.
    std::optional<CacheEntry> cached(unsigned data_id) { return history_.cached(data_id); }

    // A device's history window a slice at a time (HistoryTable::read_window).
    void read_window(WindowPlace& place, std::size_t rows, const RowVisit& visit) {
        history_.read_window(place, rows, visit);
    }

    // The signal log's newest entries, newest first, of one device or of
    // all. Throws DatabaseError when it cannot be read.
    std::vector<LoggedSignal> recent_signals(std::optional<unsigned> data_id, std::size_t count) {
        return signal_log_.newest(data_id, count);
    }

private:
    bool begin();
    bool commit();
    static void note_cache(std::vector<const RoundRows*>& newest, const RoundRows& round);

    // The tables' statements go after the connection: finalized before it closes.
    SqliteFile file_;
    HistoryTable history_{file_};
    SignalLogTable signal_log_{file_};
    OutboxTable outbox_{file_};
};

}  // namespace monitor
