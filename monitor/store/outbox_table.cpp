/*
 * Queues messages for an upstream link in an SQLite table and keeps their counts and numbers in
 * memory, so that much of what callers ask needs no read. Each transaction works on pending_,
 * copied from committed_ in begin(): add() inserts and numbers messages, settle() deletes and
 * trims, and adopt() makes the copy the committed one. A transaction that fails is simply never
 * adopted, and the next begin() overwrites what it left. Counters carried from a lost file wait in
 * carried_, are merged by set_up() and reach the new file through write_carried().
 */
#include "monitor/store/outbox_table.h"

#include <sqlite3.h>

#include <algorithm>

namespace monitor {
namespace {

// Made only where the host has an upstream link. AUTOINCREMENT: an id is
// never given twice, so the link's "sent up to" mark stays valid after the
// outbox has emptied.
constexpr const char* kOutboxSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS outbox ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  data_id INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL,"
    "  seq INTEGER NOT NULL,"
    "  type_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL,"
    "  body BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS outbox_by_kind ON outbox (kind, id);"
    "CREATE TABLE IF NOT EXISTS upstream_sequence ("
    "  data_id INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL,"
    "  last INTEGER NOT NULL,"
    "  PRIMARY KEY (data_id, kind));"
    "CREATE TABLE IF NOT EXISTS upstream_counter ("
    "  name TEXT PRIMARY KEY,"
    "  value INTEGER NOT NULL);"
    "COMMIT;";

}  // namespace

// The schema runs first because SQLite compiles a statement only against tables that exist.
// Counters are read last, and a disabled outbox counts as set up without touching the file.
bool OutboxTable::set_up() {
    if (!enabled()) return true;
    if (!file_.exec(kOutboxSchema) ||
        !file_.prepare("INSERT INTO outbox (data_id, kind, seq, type_id, time, body)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
                       insert_outbox_) ||
        !file_.prepare("DELETE FROM outbox WHERE id BETWEEN ?1 AND ?2;", delete_messages_) ||
        !file_.prepare("DELETE FROM outbox WHERE id IN"
                       " (SELECT id FROM outbox WHERE kind = ?1 ORDER BY id LIMIT ?2);",
                       trim_outbox_) ||
        !file_.prepare("INSERT INTO upstream_sequence (data_id, kind, last) VALUES (?1, ?2, ?3)"
                       " ON CONFLICT (data_id, kind) DO UPDATE SET last = excluded.last;",
                       save_seq_) ||
        !file_.prepare("INSERT INTO upstream_counter (name, value) VALUES ('dropped', ?1)"
                       " ON CONFLICT (name) DO UPDATE SET value = excluded.value;",
                       save_dropped_) ||
        !file_.prepare("SELECT id, data_id, kind, seq, type_id, time, body FROM outbox"
                       " WHERE id > ?1 ORDER BY id LIMIT ?2;",
                       select_outbox_) ||
        // Ids and times rise together: the oldest message is found by its id,
        // without reading every row for their times.
        !file_.prepare("SELECT time FROM outbox ORDER BY id LIMIT 1;", oldest_message_) ||
        // AUTOINCREMENT's counter, in the table SQLite made with the outbox
        // (no key of its own: a row is added where none is): the next id
        // comes after ?1.
        !file_.prepare("UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'outbox';",
                       raise_id_counter_) ||
        !file_.prepare("INSERT INTO sqlite_sequence (name, seq) SELECT 'outbox', ?1"
                       " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'outbox');",
                       add_id_counter_)) {
        return false;
    }
    // continue_from() may have put the carried counters here for early readers. They are still in
    // carried_, so the file's own values can be read into an empty set and the two merged below.
    committed_ = {};
    const bool read =
        file_.query("SELECT data_id, kind, last FROM upstream_sequence;",
                    [this](sqlite3_stmt* s) {
                        committed_.seq[{static_cast<unsigned>(sqlite3_column_int64(s, 0)),
                                        sqlite3_column_int(s, 1)}] =
                            static_cast<std::uint32_t>(sqlite3_column_int64(s, 2));
                    }) &&
        // The newest id given: the counter's, as the outbox may have emptied.
        file_.query(
            "SELECT COUNT(*), max(COALESCE(MAX(id), 0), COALESCE((SELECT seq FROM"
            " sqlite_sequence WHERE name = 'outbox'), 0)) FROM outbox;",
            [this](sqlite3_stmt* s) {
                // The aggregate gives one row even for an empty table. With ids 1 to 5 all
                // acknowledged and deleted, the size is 0 but the newest id is still 5, from the
                // counter.
                committed_.size = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
                committed_.newest_id = sqlite3_column_int64(s, 1);
            }) &&
        file_.query("SELECT value FROM upstream_counter WHERE name = 'dropped';",
                    [this](sqlite3_stmt* s) {
                        committed_.dropped = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
                    });
    // Returning before the merge leaves carried_ in place, so a later set_up() can still take it.
    if (!read) return false;
    // Indexing makes a missing key 0, so a carried number wins where the file has none; with 4 in
    // the file and 9 carried, 9 stays. The size is not merged: it must match the rows really in
    // this file.
    if (carried_) {
        // The file's own (a file put in the lost one's place may have some)
        // or the lost file's, whichever is further on.
        for (const auto& [key, last] : carried_->seq)
            committed_.seq[key] = std::max(committed_.seq[key], last);
        committed_.dropped = std::max(committed_.dropped, carried_->dropped);
        committed_.newest_id = std::max(committed_.newest_id, carried_->newest_id);
        carried_.reset();
        // The merged values exist only in memory until a transaction writes them.
        carried_unwritten_ = true;
    }
    return true;
}

// Needs use() first, since a disabled outbox ignores the counters.
void OutboxTable::continue_from(const OutboxCounters& counters) {
    if (!enabled()) return;
    // With 3 dropped and 10 still queued in the lost file, the carried loss becomes 13 and the
    // carried size 0.
    carried_ = counters;
    // The messages the lost file held are lost with it.
    carried_->dropped += counters.size;
    carried_->size = 0;
    carried_->added = 0;
    committed_ = *carried_;  // what is read before the file is set up
}

// Runs straight after begin(), when pending_ still equals the merged counters. Every key is
// written, not just those this transaction will move, because the file may have no row for them.
// The flag is cleared in adopt() and not here, so a rollback makes the next transaction write them
// again.
bool OutboxTable::write_carried() {
    if (!carried_unwritten_) return true;
    for (const auto& [key, last] : pending_.seq) {
        sqlite3_stmt* save = save_seq_.get();
        sqlite3_bind_int64(save, 1, static_cast<sqlite3_int64>(key.first));
        sqlite3_bind_int(save, 2, key.second);
        sqlite3_bind_int64(save, 3, last);
        if (!file_.run(save)) return false;
    }
    sqlite3_stmt* dropped = save_dropped_.get();
    sqlite3_bind_int64(dropped, 1, static_cast<sqlite3_int64>(pending_.dropped));
    if (!file_.run(dropped)) return false;
    // The first statement raises an existing counter row and the second adds one where the outbox
    // has never held a message, so one of the two takes effect. With a newest id of 120 and a
    // counter at 7, the counter becomes 120 and the next message gets 121.
    for (sqlite3_stmt* s : {raise_id_counter_.get(), add_id_counter_.get()}) {
        sqlite3_bind_int64(s, 1, pending_.newest_id);
        if (!file_.run(s)) return false;
    }
    return true;
}

// The one place the transaction takes its copy of the counters.
void OutboxTable::begin() {
    pending_ = committed_;
    // This count covers a single transaction, while the other counters run on from the last
    // commit.
    pending_.added = 0;
    // Keys may be left over from a transaction that was rolled back.
    moved_seq_.clear();
}

// The one place the committed counters change after set-up.
void OutboxTable::adopt() {
    // The move leaves pending_ without a dependable value, so begin() must fill it again before
    // any further write.
    committed_ = std::move(pending_);
    carried_unwritten_ = false;
}

// Signals are queued for every round, records only for rounds marked upstream. Within a round the
// records get the lower ids, so after() returns them before the signals.
bool OutboxTable::add(const RoundRows& round) {
    if (!enabled()) return true;
    if (round.upstream) {
        // The type id is known only from the round's cache entry; without one the records are
        // stored with 0.
        const int type_id = round.cache ? round.cache->type_id : 0;
        for (const Record& record : round.history) {
            if (!insert_message(round, MessageKind::DeviceRecord, type_id, record.data(),
                                record.size(), false))
                return false;
        }
    }
    for (const std::string& signal : round.signals) {
        if (!insert_message(round, MessageKind::Signal, 0, signal.data(), signal.size(), true))
            return false;
    }
    return true;
}

// Gives the message the next number of its data id and kind, stores it, then updates the pending
// counts. A new key starts at 0, so its first message is number 1. If the insert fails the number
// has moved in pending_ only, and the caller has to abandon the transaction.
bool OutboxTable::insert_message(const RoundRows& round, MessageKind kind, int type_id,
                                 const void* body, std::size_t size, bool text) {
    const std::pair<unsigned, int> key{round.data_id, static_cast<int>(kind)};
    std::uint32_t& seq = pending_.seq[key];
    ++seq;
    sqlite3_stmt* s = insert_outbox_.get();
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(round.data_id));
    sqlite3_bind_int(s, 2, key.second);
    sqlite3_bind_int64(s, 3, seq);
    sqlite3_bind_int(s, 4, type_id);
    bind_text(s, 5, round.time);
    // The column's BLOB affinity keeps text as text and bytes as bytes; after() reads both back as
    // raw bytes.
    if (text) {
        sqlite3_bind_text(s, 6, static_cast<const char*>(body), static_cast<int>(size),
                          SQLITE_TRANSIENT);
    } else {
        bind_bytes(s, 6, body, size);
    }
    if (!file_.run(s)) return false;
    ++pending_.size;
    ++pending_.added;
    // Read before another insert on this connection replaces it.
    pending_.newest_id = file_.last_insert_id();
    // Three records and one signal of one device leave two keys here, so settle() saves two rows
    // instead of four.
    if (std::find(moved_seq_.begin(), moved_seq_.end(), key) == moved_seq_.end())
        moved_seq_.push_back(key);
    return true;
}

// Must follow the last insert of the transaction, so that the number saved for each key is its
// final one.
bool OutboxTable::save_moved_sequences() {
    for (const auto& key : moved_seq_) {
        sqlite3_stmt* save = save_seq_.get();
        sqlite3_bind_int64(save, 1, static_cast<sqlite3_int64>(key.first));
        sqlite3_bind_int(save, 2, key.second);
        sqlite3_bind_int64(save, 3, pending_.seq[key]);
        if (!file_.run(save)) return false;
    }
    return true;
}

// Acknowledgements come in the order the messages went: mostly one run of
// consecutive ids a commit.
bool OutboxTable::delete_acknowledged(const std::vector<std::int64_t>& acknowledged) {
    acknowledged_.assign(acknowledged.begin(), acknowledged.end());
    std::sort(acknowledged_.begin(), acknowledged_.end());
    // Each pass deletes one run, and the comparison also takes in repeated ids. For 3, 4, 4, 5, 9
    // the ranges are 3 to 5 and 9 to 9; an empty list runs no statement.
    for (std::size_t first = 0, last = 0; first < acknowledged_.size(); first = last + 1) {
        last = first;
        while (last + 1 < acknowledged_.size() && acknowledged_[last + 1] <= acknowledged_[last] + 1)
            ++last;
        sqlite3_stmt* s = delete_messages_.get();
        sqlite3_bind_int64(s, 1, acknowledged_[first]);
        sqlite3_bind_int64(s, 2, acknowledged_[last]);
        if (!file_.run(s)) return false;
        // Counts the rows really deleted, as an id may already have been trimmed or acknowledged
        // before. The minimum keeps the unsigned size from wrapping below zero.
        pending_.size -= std::min(pending_.size, file_.changes());
    }
    return true;
}

// Acknowledged messages go; then, over the bound, the oldest records before
// any signal, the loss counted in the same transaction.
bool OutboxTable::settle(const std::vector<std::int64_t>& acknowledged) {
    if (!enabled()) return true;
    // Acknowledged messages leave before the bound is checked, so they are neither trimmed nor
    // counted as lost.
    if (!save_moved_sequences() || !delete_acknowledged(acknowledged)) return false;
    if (pending_.size <= limit_) return true;
    const std::uint64_t before = pending_.dropped;
    // With a limit of 100 and 130 messages, 20 of them records, this asks for 30 and removes 20;
    // the next line then removes 10 signals, and the loss grows by 30.
    if (!trim(MessageKind::DeviceRecord, pending_.size - limit_)) return false;
    if (pending_.size > limit_ && !trim(MessageKind::Signal, pending_.size - limit_)) return false;
    if (pending_.dropped == before) return true;
    sqlite3_stmt* s = save_dropped_.get();
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(pending_.dropped));
    return file_.run(s);
}

// Deletes up to `count` messages of one kind, lowest ids first. Fewer may exist, so the counters
// follow the rows removed and settle() can see what is still over the bound.
bool OutboxTable::trim(MessageKind kind, std::size_t count) {
    sqlite3_stmt* s = trim_outbox_.get();
    sqlite3_bind_int(s, 1, static_cast<int>(kind));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(count));
    if (!file_.run(s)) return false;
    const std::size_t removed = file_.changes();
    pending_.size -= std::min(pending_.size, removed);
    pending_.dropped += removed;
    return true;
}

std::vector<OutboxRow> OutboxTable::after(std::int64_t id, std::size_t count) {
    std::vector<OutboxRow> rows;
    // Where everything committed was read already, as after most commits
    // and acknowledgements, there is nothing to look for.
    if (!file_.ready() || !enabled() || id >= committed_.newest_id) return rows;
    sqlite3_stmt* select = select_outbox_.get();
    sqlite3_bind_int64(select, 1, id);
    sqlite3_bind_int64(select, 2, static_cast<sqlite3_int64>(count));
    const bool read = file_.each_row(select, [&](sqlite3_stmt* s) {
        OutboxRow row;
        row.id = sqlite3_column_int64(s, 0);
        row.data_id = static_cast<unsigned>(sqlite3_column_int64(s, 1));
        row.kind = sqlite3_column_int(s, 2) == 1 ? MessageKind::Signal : MessageKind::DeviceRecord;
        row.seq = static_cast<std::uint32_t>(sqlite3_column_int64(s, 3));
        row.type_id = sqlite3_column_int(s, 4);
        row.time = column_text(s, 5);
        // SQLite returns a null pointer for an empty blob, which must not reach assign(). The
        // length is asked for after the pointer, the order SQLite advises.
        const auto* body = static_cast<const char*>(sqlite3_column_blob(s, 6));
        row.body.assign(body != nullptr ? body : "",
                        static_cast<std::size_t>(sqlite3_column_bytes(s, 6)));
        rows.push_back(std::move(row));
    });
    // Rows gathered before the failure are discarded with the exception, so a caller never takes a
    // partial list for a complete one.
    if (!read) throw file_.failure("outbox cannot be read");
    return rows;
}

// Only the oldest time comes from the file; an empty outbox leaves it unset and reads nothing.
OutboxStatus OutboxTable::status() {
    OutboxStatus status;
    status.size = committed_.size;
    status.dropped = committed_.dropped;
    status.newest_id = committed_.newest_id;
    if (!file_.ready() || !enabled() || committed_.size == 0) return status;
    const bool read = file_.each_row(oldest_message_.get(),
                                     [&](sqlite3_stmt* s) { status.oldest = column_text(s, 0); });
    if (!read) throw file_.failure("outbox cannot be read");
    return status;
}

// Reads the cache too: the last record of each device is its cache entry.
std::vector<LastRecord> OutboxTable::last_records() {
    std::vector<LastRecord> out;
    if (!file_.ready() || !enabled()) return out;
    // The kind is tested in the join, not in a WHERE clause, so a device that has a cache entry
    // but has sent no record is still listed, with sequence number 0.
    const bool read = file_.query(
        "SELECT c.data_id, c.type_id, c.time, c.record, COALESCE(s.last, 0) FROM cache c"
        " LEFT JOIN upstream_sequence s ON s.data_id = c.data_id AND s.kind = 0"
        " ORDER BY c.data_id;",
        [&](sqlite3_stmt* s) {
            LastRecord r;
            r.data_id = static_cast<unsigned>(sqlite3_column_int64(s, 0));
            r.type_id = sqlite3_column_int(s, 1);
            r.time = column_text(s, 2);
            r.record = column_record(s, 3);
            r.seq = static_cast<std::uint32_t>(sqlite3_column_int64(s, 4));
            out.push_back(std::move(r));
        });
    if (!read) throw file_.failure("cache cannot be read");
    return out;
}

}  // namespace monitor
