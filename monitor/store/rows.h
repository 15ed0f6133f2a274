#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The rows the host stores and reads back: one definition, shared by the
// devices that fill them, the store that writes them and the readers.
namespace monitor {

using Record = std::vector<unsigned char>;

// The last record a device published, as the cache keeps it.
struct CachedRecord {
    int type_id = 0;
    Record record;
};

// A signal raised or cleared, as the signal log keeps it.
struct SignalEntry {
    std::string key;
    bool raised = false;  // false: cleared
    std::string text;     // the signal's text as the device or the host gave it
};

// An entry of the signal log read back.
struct LoggedSignal {
    std::string time;  // UTC text
    unsigned data_id = 0;
    SignalEntry signal;
};

// A device's cache entry as read back at start: the record and the time of
// the round that published it (UTC text), when its values were measured.
struct CacheEntry {
    std::string time;
    Record record;
};

// What one completed round writes: its history rows (normally one record)
// and the new cache entry; with an upstream link, its messages for the outbox.
struct RoundRows {
    unsigned data_id = 0;
    std::string time;                    // UTC text, as TimeText::utc() writes it
    std::vector<Record> history;         // in the order the device saved them
    std::optional<CachedRecord> cache;   // the last record the device published
    bool upstream = false;               // each history row is also a record message
    std::vector<std::string> signals{};  // signal messages (JSON objects, seq not yet in)
    std::vector<SignalEntry> signal_log{};  // the raises and clears of the round, for the log
    // Restored from the cache at start: `time` is the cache entry's, when
    // the values were measured, and the history rows say so.
    bool restored = false;
};

enum class MessageKind { DeviceRecord = 0, Signal = 1 };

// A message waiting in the outbox until the broker acknowledges it.
struct OutboxRow {
    std::int64_t id = 0;  // grows with every message, never reused
    unsigned data_id = 0;
    MessageKind kind = MessageKind::DeviceRecord;
    std::uint32_t seq = 0;  // per data id and kind, from 1, kept across restarts
    int type_id = 0;
    std::string time;  // the round's (UTC text)
    std::string body;  // the record's bytes, or the signal's JSON
};

struct OutboxStatus {
    std::size_t size = 0;
    std::string oldest;          // time of the oldest message; empty when none
    std::uint64_t dropped = 0;   // messages the bound removed, ever
    std::int64_t newest_id = 0;  // no message in the outbox is newer (0: none written)
};

// The newest record of a device with the sequence number it went out with.
struct LastRecord {
    unsigned data_id = 0;
    int type_id = 0;
    std::string time;  // of the round that published it (UTC text)
    Record record;
    std::uint32_t seq = 0;
};

}  // namespace monitor
