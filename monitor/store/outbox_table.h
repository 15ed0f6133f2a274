#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "monitor/store/rows.h"
#include "monitor/store/sqlite_file.h"

namespace monitor {

// What the outbox keeps in memory so that its reads cost nothing: read back
// from the file at set-up, then kept in step with each commit.
struct OutboxCounters {
    // The last sequence number given, per data id and kind (MessageKind).
    std::map<std::pair<unsigned, int>, std::uint32_t> seq;
    std::size_t size = 0;        // messages in the outbox
    std::uint64_t dropped = 0;   // messages the bound removed, ever
    std::size_t added = 0;       // messages the last transaction added
    std::int64_t newest_id = 0;  // no message is newer (0: none written)
};

// The outbox of upstream messages, made only where the host has an upstream
// link: at most `limit` messages (the oldest records go first, signals last),
// numbered per data id and kind, kept until acknowledged. Its writes go in
// the file's transaction, on a copy of the counters taken at begin() and
// adopted at adopt(), once the transaction is committed; a transaction rolled
// back leaves the counters as they were.
class OutboxTable {
public:
    explicit OutboxTable(SqliteFile& file) : file_(file) {}
    OutboxTable(const OutboxTable&) = delete;
    OutboxTable& operator=(const OutboxTable&) = delete;

    // Before set_up(); 0 (the default) keeps no outbox and every call below
    // does nothing.
    void use(std::size_t limit) { limit_ = limit; }
    bool enabled() const { return limit_ != 0; }

    // Tables, statements, and the counters read back; false when a step fails.
    bool set_up();

    // The committed counters.
    const OutboxCounters& counters() const { return committed_; }
    // A new file in place of one lost (deleted, replaced, set aside as
    // damaged) goes on from the lost file's counters, so that the link's
    // marks stay valid: ids are never given twice, sequence numbers go on
    // (the centre passes over a number it has seen), and the loss counts
    // the messages that went with the file. Before set_up(); the counters
    // are written with the next transaction.
    void continue_from(const OutboxCounters& counters);

    // Inside the file's transaction: begin() first, then write_carried(),
    // the rounds' messages, then settle(); adopt() once the commit succeeded.
    void begin();
    // The counters taken from a lost file, into the first transaction on
    // this one before any message is added; nothing once they are committed.
    bool write_carried();
    bool add(const RoundRows& round);
    // Saves the sequence numbers the transaction moved (once each, not once
    // a message), deletes the acknowledged messages (a run of consecutive
    // ids in one statement), then trims to the bound.
    bool settle(const std::vector<std::int64_t>& acknowledged);
    void adopt();

    // Messages after `id`, oldest first, at most `count`; nothing is read
    // when no message newer than `id` was committed. Throws DatabaseError.
    std::vector<OutboxRow> after(std::int64_t id, std::size_t count);
    // Throws DatabaseError when the oldest message cannot be read.
    OutboxStatus status();
    std::uint64_t dropped() const { return committed_.dropped; }
    std::size_t added() const { return committed_.added; }
    // Per device with a cache entry: its record and the last record sequence
    // number. Throws DatabaseError.
    std::vector<LastRecord> last_records();

private:
    bool save_moved_sequences();
    bool delete_acknowledged(const std::vector<std::int64_t>& acknowledged);
    bool insert_message(const RoundRows& round, MessageKind kind, int type_id, const void* body,
                        std::size_t size, bool text);
    bool trim(MessageKind kind, std::size_t count);

    SqliteFile& file_;
    std::size_t limit_ = 0;
    OutboxCounters committed_;
    OutboxCounters pending_;                 // the open transaction's
    std::optional<OutboxCounters> carried_;  // a lost file's, until set_up() takes them
    std::vector<std::pair<unsigned, int>> moved_seq_;  // keys of pending_.seq the transaction moved
    std::vector<std::int64_t> acknowledged_;          // sorted, the transaction's own copy
    bool carried_unwritten_ = false;         // until a transaction commits them
    SqliteFile::Statement insert_outbox_;
    SqliteFile::Statement delete_messages_;
    SqliteFile::Statement trim_outbox_;
    SqliteFile::Statement save_seq_;
    SqliteFile::Statement save_dropped_;
    SqliteFile::Statement select_outbox_;
    SqliteFile::Statement oldest_message_;
    SqliteFile::Statement raise_id_counter_;
    SqliteFile::Statement add_id_counter_;
};

}  // namespace monitor
