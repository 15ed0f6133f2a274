/*
 * Keeps rounds, each device's last record and, with an upstream link, a bounded outbox of messages
 * in one SQLite file. The constructor opens the file; set_up() makes the tables and the kept
 * statements that the writing methods rebind for each row. A write starts with begin(), goes
 * through the adding, settling and pruning steps, and ends in commit() or abandon(). Counters
 * changed on the way live in txn_ members and replace the committed ones only after COMMIT
 * succeeds. Writing steps return false with the reason kept in result_ and error_, while reads
 * throw DatabaseError.
 */
#include "monitor/store/history_db.h"

#include <sqlite3.h>

#include <algorithm>

#include "monitor/base/time_text.h"

namespace monitor {
namespace {

// In one transaction, so a start on a full disk leaves no half-made schema.
constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS history ("
    "  id INTEGER PRIMARY KEY,"
    "  data_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL,"
    "  record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_by_device ON history (data_id, id);"
    "CREATE TABLE IF NOT EXISTS cache ("
    "  data_id INTEGER PRIMARY KEY,"
    "  type_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL,"
    "  record BLOB NOT NULL);"
    "COMMIT;";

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

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the string may change or go
// away before the statement is stepped.
void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bind_bytes(sqlite3_stmt* s, int index, const void* bytes, std::size_t size) {
    // An empty vector may have no buffer, and a null blob would break NOT NULL.
    if (size == 0) {
        sqlite3_bind_zeroblob(s, index, 0);
    } else {
        sqlite3_bind_blob(s, index, bytes, static_cast<int>(size), SQLITE_TRANSIENT);
    }
}

void bind_record(sqlite3_stmt* s, int index, const Record& record) {
    bind_bytes(s, index, record.data(), record.size());
}

}  // namespace

// The v2 close waits for statements still open on the connection, so the order in which the handle
// and the kept statements are destroyed does not matter.
void DbFile::Close::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void DbFile::Finalize::operator()(sqlite3_stmt* s) const {
    sqlite3_finalize(s);
}

DbFile::DbFile(const std::string& path, std::function<void(const std::string& line)> note)
    : path_(path), note_(std::move(note)) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw,
                        // One thread uses the connection: no locks on every call.
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before the result is looked at: SQLite usually gives a handle even when opening fails.
    // It holds the error text and must still be closed, which happens when the throw below
    // destroys db_.
    db_.reset(raw);
    if (opened != SQLITE_OK) {
        error_ = raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
        throw failure("cannot be opened");
    }
    // SQLite quietly falls back to reading only when it may not write the file.
    if (sqlite3_db_readonly(raw, "main") == 1) {
        error_ = "the file or its file system is read-only";
        throw failure("cannot be opened for writing");
    }
    // A lock held by another connection is waited for up to 2000 ms, blocking the calling thread,
    // before the call fails with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, 2000);
}

DbFile::~DbFile() = default;

// Tells a full disk, an I/O error or a lock, which may clear by itself, from faults that repeating
// would not cure. The mask cuts an extended code down to its primary one: 778 (a failed write) &
// 0xff = 10, SQLITE_IOERR.
bool DbFile::fault_may_pass() const {
    switch (result_ & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return true;
        default: return false;
    }
}

// Uses the reason in error_, so the fault has to be noted before this is called. The exception is
// returned, not thrown, which keeps the throw visible at the call site.
DatabaseError DbFile::failure(const std::string& what) const {
    return DatabaseError("database " + path_ + ": " + what + ": " + error_);
}

// SQLite keeps only the state of the latest call on the connection, so this has to run right after
// the failing call, before a reset, a rollback or another statement.
void DbFile::note_error() {
    result_ = sqlite3_errcode(db_.get());
    error_ = sqlite3_errmsg(db_.get());
}

bool DbFile::exec(const char* sql) {
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    note_error();
    // Autocommit is off when a script failed between its BEGIN and COMMIT. The open transaction is
    // rolled back, or the next BEGIN would fail. The error was noted first, so the rollback does
    // not replace it.
    if (sqlite3_get_autocommit(db_.get()) == 0)
        sqlite3_exec(db_.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
}

bool DbFile::prepare(const char* sql, Statement& into) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr);
    // On failure SQLite sets raw to null, so a statement held here before is released either way
    // and a stale one is never left behind.
    into.reset(raw);
    if (rc == SQLITE_OK) return true;
    note_error();
    return false;
}

bool DbFile::check_journal() {
    // A new file gets 1 KiB pages: one 915-byte record a page, so a commit
    // writes the pages of its own rows and little beside (an existing file
    // keeps its size).
    if (!exec("PRAGMA page_size=1024;")) return false;
    // The page size has to be asked for before this step, since a database already in WAL mode
    // cannot change it.
    Statement pragma;
    if (!prepare("PRAGMA journal_mode=WAL;", pragma)) return false;
    if (sqlite3_step(pragma.get()) != SQLITE_ROW) {
        note_error();
        return false;
    }
    // SQLite answers with the mode it kept, which is not WAL where the file
    // system cannot share memory between processes.
    const unsigned char* text = sqlite3_column_text(pragma.get(), 0);
    const std::string mode = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (sqlite3_stricmp(mode.c_str(), "wal") != 0) {
        if (note_)
            note_("database " + path_ + ": no WAL journal here, going on with \"" + mode + "\"");
    }
    journal_checked_ = true;
    // Every commit reaches the disk before the call returns: a round that
    // raised an alarm must survive a power cut once it is committed.
    return exec("PRAGMA synchronous=FULL;");
}

// Stops at the first failure and can be called again: the schema creates only what does not exist,
// and prepare() replaces statements made by an earlier attempt. The schema runs first because a
// statement cannot be prepared against a table that is not there.
bool DbFile::set_up() {
    if (ready()) return true;
    if (!journal_checked_ && !check_journal()) return false;
    return exec(kSchema) &&
           prepare("INSERT INTO history (data_id, time, record) VALUES (?1, ?2, ?3);",
                   insert_history_) &&
           prepare(
               "INSERT INTO cache (data_id, type_id, time, record) VALUES (?1, ?2, ?3, ?4)"
               " ON CONFLICT (data_id) DO UPDATE SET type_id = excluded.type_id,"
               " time = excluded.time, record = excluded.record;",
               upsert_cache_) &&
           prepare("SELECT time < ?2 FROM history WHERE data_id = ?1 ORDER BY id LIMIT 1;",
                   oldest_expired_) &&
           set_up_outbox() &&
           // Of the device's 128 oldest rows, those past the cut-off: rows come
           // in time order, so an expired backlog shrinks faster than rows come.
           prepare("DELETE FROM history WHERE id IN (SELECT id FROM (SELECT id, time FROM history"
                   " WHERE data_id = ?1 ORDER BY id LIMIT 128) WHERE time < ?2);",
                   prune_) &&
           prepare("BEGIN IMMEDIATE;", begin_) && prepare("ROLLBACK;", rollback_) &&
           prepare("COMMIT;", commit_);
}

// Without a link this succeeds and makes nothing. With one, it also loads the committed counters
// into memory, so that later commits and status questions need not count rows.
bool DbFile::set_up_outbox() {
    if (!has_outbox()) return true;
    if (!exec(kOutboxSchema) ||
        !prepare("INSERT INTO outbox (data_id, kind, seq, type_id, time, body)"
                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6);",
                 insert_outbox_) ||
        !prepare("DELETE FROM outbox WHERE id = ?1;", delete_message_) ||
        !prepare("DELETE FROM outbox WHERE id IN"
                 " (SELECT id FROM outbox WHERE kind = ?1 ORDER BY id LIMIT ?2);",
                 trim_outbox_) ||
        !prepare("INSERT INTO upstream_sequence (data_id, kind, last) VALUES (?1, ?2, ?3)"
                 " ON CONFLICT (data_id, kind) DO UPDATE SET last = excluded.last;",
                 save_seq_) ||
        !prepare("INSERT INTO upstream_counter (name, value) VALUES ('dropped', ?1)"
                 " ON CONFLICT (name) DO UPDATE SET value = excluded.value;",
                 save_dropped_) ||
        !prepare("SELECT id, data_id, kind, seq, type_id, time, body FROM outbox"
                 " WHERE id > ?1 ORDER BY id LIMIT ?2;",
                 select_outbox_) ||
        // Ids and times rise together: the oldest message is found by its id,
        // without reading every row for their times.
        !prepare("SELECT time FROM outbox ORDER BY id LIMIT 1;", oldest_message_)) {
        return false;
    }
    // Emptied first, so a repeated set-up holds just what the table says. A stored row (7, 1, 42)
    // means that the next message of kind 1 from device 7 gets number 43.
    seq_.clear();
    return query("SELECT data_id, kind, last FROM upstream_sequence;",
                 [this](sqlite3_stmt* s) {
                     seq_[{static_cast<unsigned>(sqlite3_column_int64(s, 0)),
                           sqlite3_column_int(s, 1)}] =
                         static_cast<std::uint32_t>(sqlite3_column_int64(s, 2));
                 }) &&
           query("SELECT COUNT(*), COALESCE(MAX(id), 0) FROM outbox;",
                 [this](sqlite3_stmt* s) {
                     outbox_size_ = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
                     // An empty outbox gives 0, which makes outbox_after() return without a query
                     // until a message is committed.
                     newest_id_ = sqlite3_column_int64(s, 1);
                 }) &&
           query("SELECT value FROM upstream_counter WHERE name = 'dropped';",
                 [this](sqlite3_stmt* s) {
                     dropped_ = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
                 });
}

template <class Row>
bool DbFile::query(const char* sql, Row row) {
    Statement statement;
    return prepare(sql, statement) && each_row(statement.get(), row);
}

// Reset at once: a kept statement left active would hold its read snapshot.
template <class Row>
bool DbFile::each_row(sqlite3_stmt* s, Row row) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    // The error is read before the reset below. Rows already passed to the callback stay delivered
    // when a later step fails, so callers must check the result before using them.
    if (rc != SQLITE_DONE) note_error();
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

// For statements that return no rows: anything but SQLITE_DONE counts as failure. The reset is
// needed on both paths, because SQLite refuses to bind new values to a statement that was stepped
// and not reset.
bool DbFile::run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) note_error();
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

// Copies the committed counters into their txn_ twins, which the following steps change. After a
// failed transaction the twins may be wrong, but nothing has to undo them: the next begin()
// overwrites them.
bool DbFile::begin() {
    written_ids_.clear();
    txn_seq_ = seq_;
    txn_size_ = outbox_size_;
    txn_dropped_ = dropped_;
    txn_added_ = 0;
    txn_newest_id_ = newest_id_;
    if (ready()) return run(begin_.get());
    error_ = "the tables are not made yet";
    result_ = SQLITE_ERROR;
    return false;
}

bool DbFile::add_history(const RoundRows& round) {
    const auto data_id = static_cast<sqlite3_int64>(round.data_id);
    // Each device is listed once, however many of its rounds share the transaction, so prune()
    // visits it once per commit. It is listed even when the round brings no history rows.
    if (std::find(written_ids_.begin(), written_ids_.end(), round.data_id) == written_ids_.end())
        written_ids_.push_back(round.data_id);
    for (const Record& record : round.history) {
        sqlite3_stmt* s = insert_history_.get();
        sqlite3_bind_int64(s, 1, data_id);
        bind_text(s, 2, round.time);
        bind_record(s, 3, record);
        if (!run(s)) return false;
    }
    return true;
}

// Leaves one round per device, the last one passed in, so the cache needs a single upsert for
// each. Rounds of devices 1, 2, 1 leave the third round in the first place and the second after
// it. Only pointers are kept: the rounds must outlive the list and stay where they are.
void DbFile::note_cache(std::vector<const RoundRows*>& newest, const RoundRows& round) {
    for (const RoundRows*& known : newest) {
        if (known->data_id == round.data_id) {
            known = &round;
            return;
        }
    }
    newest.push_back(&round);
}

// A few of the oldest expired rows of each device written to: enough to keep
// pace with the rows coming in, never a long pause in polling.
bool DbFile::prune() {
    // Zero or negative retention keeps everything. With 30 days the cut-off lies 2,592,000 seconds
    // back. It is compared with stored times as text, so both must keep a format whose
    // alphabetical order is the order in time.
    if (retention_days_ <= 0) return true;
    const std::string cutoff =
        TimeText::utc_at(std::time(nullptr) - static_cast<std::time_t>(retention_days_ * 86400));
    for (const unsigned data_id : written_ids_) {
        // Most commits find nothing expired: one row read says so.
        sqlite3_stmt* oldest = oldest_expired_.get();
        sqlite3_bind_int64(oldest, 1, static_cast<sqlite3_int64>(data_id));
        bind_text(oldest, 2, cutoff);
        const int rc = sqlite3_step(oldest);
        // The column must be read before the reset, which discards the row. SQLITE_DONE means the
        // device has no history rows and counts as nothing expired, not as an error.
        const bool expired = rc == SQLITE_ROW && sqlite3_column_int(oldest, 0) != 0;
        sqlite3_reset(oldest);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            note_error();
            return false;
        }
        if (!expired) continue;
        sqlite3_stmt* s = prune_.get();
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(data_id));
        bind_text(s, 2, cutoff);
        if (!run(s)) return false;
    }
    return true;
}

// The round's cache must be set; it is used here without a check. The device's row is replaced in
// place, so the table holds at most one record per device.
bool DbFile::upsert_cache(const RoundRows& round) {
    const auto data_id = static_cast<sqlite3_int64>(round.data_id);
    sqlite3_stmt* s = upsert_cache_.get();
    sqlite3_bind_int64(s, 1, data_id);
    sqlite3_bind_int(s, 2, round.cache->type_id);
    bind_text(s, 3, round.time);
    bind_record(s, 4, round.cache->record);
    return run(s);
}

// The upstream flag governs the device's records only: signals are queued whenever there is an
// outbox. Records take their type from the round's cache entry, or 0 where it has none.
bool DbFile::add_outbox(const RoundRows& round) {
    if (!has_outbox()) return true;
    if (round.upstream) {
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

bool DbFile::insert_message(const RoundRows& round, MessageKind kind, int type_id, const void* body,
                            std::size_t size, bool text) {
    const SeqKey key{round.data_id, static_cast<int>(kind)};
    // A device and kind not seen before start from 0, so the first message is number 1. The
    // reference changes the transaction's copy only: if the transaction fails, the number is given
    // again to a later message.
    std::uint32_t& seq = txn_seq_[key];
    ++seq;
    sqlite3_stmt* s = insert_outbox_.get();
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(round.data_id));
    sqlite3_bind_int(s, 2, key.second);
    sqlite3_bind_int64(s, 3, seq);
    sqlite3_bind_int(s, 4, type_id);
    bind_text(s, 5, round.time);
    // A BLOB column keeps the type it is given, so signals are stored as text and records as
    // bytes. outbox_after() reads both through the blob call.
    if (text) {
        sqlite3_bind_text(s, 6, static_cast<const char*>(body), static_cast<int>(size),
                          SQLITE_TRANSIENT);
    } else {
        bind_bytes(s, 6, body, size);
    }
    if (!run(s)) return false;
    ++txn_size_;
    ++txn_added_;
    // Must be read before the sequence is saved below: that insert goes into another table and can
    // change the connection's last row id.
    txn_newest_id_ = sqlite3_last_insert_rowid(db_.get());
    sqlite3_stmt* save = save_seq_.get();
    sqlite3_bind_int64(save, 1, static_cast<sqlite3_int64>(round.data_id));
    sqlite3_bind_int(save, 2, key.second);
    sqlite3_bind_int64(save, 3, seq);
    // The number is saved in the same transaction as its message, so after a restart the count
    // continues from the messages that were really committed.
    return run(save);
}

// Acknowledged messages go; then, over the bound, the oldest records before
// any signal, the loss counted in the same transaction.
bool DbFile::settle_outbox(const std::vector<std::int64_t>& acknowledged) {
    // The bound covers only what was added earlier in this transaction, so messages inserted after
    // this step could exceed it until the next settling.
    if (!has_outbox()) return true;
    for (const std::int64_t id : acknowledged) {
        sqlite3_stmt* s = delete_message_.get();
        sqlite3_bind_int64(s, 1, id);
        if (!run(s)) return false;
        // An id that is already gone changes 0 rows, so a repeated acknowledgement does no harm.
        // The minimum keeps the unsigned size from wrapping below zero.
        txn_size_ -= std::min(txn_size_, static_cast<std::size_t>(sqlite3_changes(db_.get())));
    }
    if (txn_size_ <= outbox_limit_) return true;
    const std::uint64_t before = txn_dropped_;
    // With a limit of 100 and 105 messages, the 5 oldest records go. If there are only 3 records,
    // 102 messages remain and the next line drops the 2 oldest signals.
    if (!trim_outbox(MessageKind::DeviceRecord, txn_size_ - outbox_limit_)) return false;
    if (txn_size_ > outbox_limit_ && !trim_outbox(MessageKind::Signal, txn_size_ - outbox_limit_))
        return false;
    if (txn_dropped_ == before) return true;
    sqlite3_stmt* s = save_dropped_.get();
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(txn_dropped_));
    return run(s);
}

bool DbFile::trim_outbox(MessageKind kind, std::size_t count) {
    sqlite3_stmt* s = trim_outbox_.get();
    sqlite3_bind_int(s, 1, static_cast<int>(kind));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(count));
    if (!run(s)) return false;
    // Fewer rows than asked for may exist, so the size and the loss count follow what was really
    // deleted.
    const auto removed = static_cast<std::size_t>(sqlite3_changes(db_.get()));
    txn_size_ -= std::min(txn_size_, removed);
    txn_dropped_ += removed;
    return true;
}

bool DbFile::commit() {
    // A COMMIT that fails, for example on a lock, can leave the transaction open, so it is rolled
    // back. The counters below are then not copied and still describe what is on disk.
    if (!run(commit_.get())) return abandon();
    seq_ = txn_seq_;
    outbox_size_ = txn_size_;
    dropped_ = txn_dropped_;
    outbox_added_ = txn_added_;
    newest_id_ = txn_newest_id_;
    return true;
}

// Returns up to `count` messages with ids above `id`, oldest first, so passing the last id
// received continues from there. A failed read throws and discards the rows gathered so far.
std::vector<OutboxRow> DbFile::outbox_after(std::int64_t id, std::size_t count) {
    std::vector<OutboxRow> rows;
    // Where everything committed was read already, as after most commits
    // and acknowledgements, there is nothing to look for.
    if (!ready() || !has_outbox() || id >= newest_id_) return rows;
    sqlite3_stmt* select = select_outbox_.get();
    sqlite3_bind_int64(select, 1, id);
    sqlite3_bind_int64(select, 2, static_cast<sqlite3_int64>(count));
    const bool read = each_row(select, [&](sqlite3_stmt* s) {
        OutboxRow row;
        row.id = sqlite3_column_int64(s, 0);
        row.data_id = static_cast<unsigned>(sqlite3_column_int64(s, 1));
        row.kind = sqlite3_column_int(s, 2) == 1 ? MessageKind::Signal : MessageKind::DeviceRecord;
        row.seq = static_cast<std::uint32_t>(sqlite3_column_int64(s, 3));
        row.type_id = sqlite3_column_int(s, 4);
        const unsigned char* time = sqlite3_column_text(s, 5);
        row.time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
        const auto* body = static_cast<const char*>(sqlite3_column_blob(s, 6));
        // SQLite returns a null pointer for an empty blob, which must not reach assign(); the
        // empty text stands in for it with length 0.
        row.body.assign(body != nullptr ? body : "",
                        static_cast<std::size_t>(sqlite3_column_bytes(s, 6)));
        rows.push_back(std::move(row));
    });
    if (!read) throw failure("outbox cannot be read");
    return rows;
}

// Size, loss count and newest id come from memory as of the last commit. Only the oldest message's
// time needs a read, which is skipped when the outbox is empty.
OutboxStatus DbFile::outbox_status() {
    OutboxStatus status;
    status.size = outbox_size_;
    status.dropped = dropped_;
    status.newest_id = newest_id_;
    if (!ready() || !has_outbox() || outbox_size_ == 0) return status;
    const bool read = each_row(oldest_message_.get(), [&](sqlite3_stmt* s) {
        const unsigned char* time = sqlite3_column_text(s, 0);
        status.oldest = time != nullptr ? reinterpret_cast<const char*>(time) : "";
    });
    if (!read) throw failure("outbox cannot be read");
    return status;
}

// Gives each cached device's record with its last sequence number of kind 0. The left join keeps
// devices that have no number yet; they come back with 0. Without an outbox the list is empty, as
// the sequence table may not exist.
std::vector<LastRecord> DbFile::last_records() {
    std::vector<LastRecord> out;
    if (!ready() || !has_outbox()) return out;
    const bool read = query(
        "SELECT c.data_id, c.type_id, c.time, c.record, COALESCE(s.last, 0) FROM cache c"
        " LEFT JOIN upstream_sequence s ON s.data_id = c.data_id AND s.kind = 0"
        " ORDER BY c.data_id;",
        [&](sqlite3_stmt* s) {
            LastRecord r;
            r.data_id = static_cast<unsigned>(sqlite3_column_int64(s, 0));
            r.type_id = sqlite3_column_int(s, 1);
            const unsigned char* time = sqlite3_column_text(s, 2);
            r.time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
            r.record.assign(bytes, bytes + sqlite3_column_bytes(s, 3));
            r.seq = static_cast<std::uint32_t>(sqlite3_column_int64(s, 4));
            out.push_back(std::move(r));
        });
    if (!read) throw failure("cache cannot be read");
    return out;
}

// Returns false so that a failing step can end with it directly. The rollback's own result is
// ignored, and result_ and error_ are left alone.
bool DbFile::abandon() {
    // Some faults end the transaction by themselves; the reason stays the first one.
    if (sqlite3_get_autocommit(db_.get()) == 0) sqlite3_step(rollback_.get());
    sqlite3_reset(rollback_.get());
    return false;
}

// Prepares its own statement instead of using a kept one, so a record from an earlier run can be
// read before set_up() has succeeded. No value means no row or no table yet; other faults throw.
std::optional<Record> DbFile::cached(unsigned data_id) {
    Statement select;
    if (!prepare("SELECT record FROM cache WHERE data_id = ?1;", select)) {
        if (result_ == SQLITE_ERROR && !ready()) return std::nullopt;  // no cache table yet
        throw failure("cannot be read");
    }
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(data_id));
    const int rc = sqlite3_step(select.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        note_error();
        throw failure("cannot be read");
    }
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(select.get(), 0));
    const auto length = static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0));
    // Copied before the statement is finalized on return, because SQLite's blob pointer is valid
    // only until then.
    return Record(bytes, bytes + length);
}

HistoryWindow DbFile::history_since(unsigned data_id, const std::string& from,
                                    std::size_t max_rows) {
    HistoryWindow window;
    std::vector<StoredRound>& out = window.rows;
    if (!ready() || max_rows == 0) return window;
    // Every statement is an index seek or a bounded scan: the cost does not
    // grow with the history kept, which may be months of rounds.
    Statement at;  // the device's first row at or after an id
    Statement newest;
    Statement more_than;  // whether more than ?3 rows start at an id
    if (!prepare("SELECT id, time, record FROM history WHERE data_id = ?1 AND id >= ?2"
                 " ORDER BY id LIMIT 1;",
                 at) ||
        !prepare("SELECT max(id) FROM history WHERE data_id = ?1;", newest) ||
        !prepare("SELECT count(*) FROM (SELECT 1 FROM history WHERE data_id = ?1 AND id >= ?2"
                 " LIMIT ?3);",
                 more_than))
        throw failure("history cannot be read");
    for (sqlite3_stmt* s : {at.get(), newest.get(), more_than.get()})
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(data_id));
    const auto step_row = [&](sqlite3_stmt* s) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        note_error();
        throw failure("history cannot be read");
    };
    struct Found {
        sqlite3_int64 id;
        std::string time;
    };
    // A row stored while the clock stood before `from` (it was set back)
    // is found but not taken.
    const auto first_at = [&](sqlite3_int64 id, bool take) -> std::optional<Found> {
        // The reset frees the statement for a new id but keeps its bindings, so the device id
        // bound once above still holds.
        sqlite3_reset(at.get());
        sqlite3_bind_int64(at.get(), 2, id);
        if (!step_row(at.get())) return std::nullopt;
        Found f{sqlite3_column_int64(at.get(), 0),
                reinterpret_cast<const char*>(sqlite3_column_text(at.get(), 1))};
        if (take && f.time >= from) {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(at.get(), 2));
            out.push_back({f.time, Record(bytes, bytes + sqlite3_column_bytes(at.get(), 2))});
        }
        return f;
    };
    // max() over no rows still yields one row, holding NULL, so the type has to be checked as
    // well.
    if (!step_row(newest.get()) || sqlite3_column_type(newest.get(), 0) == SQLITE_NULL)
        return window;  // no rows
    const sqlite3_int64 last = sqlite3_column_int64(newest.get(), 0);
    // Row ids grow with time: the smallest id whose row is not older than
    // `from`, by bisection.
    sqlite3_int64 low = 0;
    // Ids are shared by all devices, so a probe lands on this device's next row. With rows 10, 20
    // and 30, of which 10 is too old, probe 15 finds 20 and lowers high to 15; probe 7 finds 10
    // and lifts low to 11. The search ends at 11, where first_at() finds row 20. If every row is
    // too old, low ends at last + 1 and finds nothing.
    sqlite3_int64 high = last + 1;
    while (low < high) {
        const sqlite3_int64 mid = low + (high - low) / 2;
        const std::optional<Found> f = first_at(mid, false);
        if (!f || f->time >= from) {
            high = mid;
        } else {
            low = f->id + 1;
        }
    }
    const std::optional<Found> first = first_at(low, false);
    if (!first) return window;
    sqlite3_bind_int64(more_than.get(), 2, first->id);
    // Counting stops one past the bound: with max_rows 1000, a count of 1001 is enough to know
    // that the window must be thinned.
    sqlite3_bind_int64(more_than.get(), 3, static_cast<sqlite3_int64>(max_rows) + 1);
    step_row(more_than.get());
    window.thinned = static_cast<std::size_t>(sqlite3_column_int64(more_than.get(), 0)) > max_rows;
    // Thinned: the rows nearest to evenly spaced ids, the newest included.
    const double stride = window.thinned && max_rows > 1
                              ? static_cast<double>(last - first->id) /
                                    static_cast<double>(max_rows - 1)
                              : 0.0;
    // With first id 100, last 1000 and max_rows 4, the stride is 300 and the targets are 100, 400,
    // 700 and 1000. If target 400 finds row 750, the next search starts at 751, not 700, so no row
    // is taken twice. Without thinning the stride is 0 and the loop walks from row to row.
    sqlite3_int64 next = first->id;
    for (std::size_t i = 0; i < max_rows; ++i) {
        next = std::max(next, first->id + static_cast<sqlite3_int64>(stride * static_cast<double>(i)));
        // A row older than `from` is passed over but still uses up one of the max_rows turns, so
        // the window may hold fewer rows than allowed.
        const std::optional<Found> f = first_at(next, true);
        if (!f) break;
        next = f->id + 1;
    }
    return window;
}

}  // namespace monitor
