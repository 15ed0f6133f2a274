#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "monitor/device/signal_engine.h"
#include "monitor/store/rows.h"
#include "monitor/upstream/record_header.h"

namespace monitor {

// The upstream link's topics and payloads. Every topic starts PREFIX/SITE.
class Topics {
public:
    Topics(const std::string& prefix, const std::string& site) : base_(prefix + "/" + site) {}

    std::string status() const { return base_ + "/status"; }
    std::string outbox() const { return base_ + "/outbox"; }
    std::string request() const { return base_ + "/request"; }
    std::string record(unsigned data_id) const { return device(data_id) + "/record"; }
    std::string signal(unsigned data_id) const { return device(data_id) + "/signal"; }
    std::string comm_lost(unsigned data_id) const { return device(data_id) + "/comm_lost"; }
    std::string values(unsigned data_id) const { return device(data_id) + "/values"; }

private:
    std::string device(unsigned data_id) const { return base_ + "/" + std::to_string(data_id); }

    std::string base_;
};

// A record message: the header of record_header.h (sequence number, record
// type, the replay flag), then the record exactly as published.
using upstream_wire::kRecordHeaderSize;
using upstream_wire::kReplayedFlag;

std::string record_payload(std::uint32_t seq, int type_id, bool replayed, const Record& record);
std::string record_payload(std::uint32_t seq, int type_id, bool replayed,
                           const std::string& record);

// The signal as the outbox keeps it: a compact JSON object without the
// sequence number and the replay flag, which are added when it is sent.
std::string signal_body(const SignalChange& change, const std::string& time);
std::string signal_payload(const std::string& body, std::uint32_t seq, bool replayed);

std::string comm_lost_payload(bool lost, const std::string& reason, const std::string& time);
// Also the requests ignored since the host started (not "state", or too soon).
std::string outbox_payload(const OutboxStatus& status, std::uint64_t ignored_requests);

// What arrived on the request topic. Only the exact text "state" asks for
// anything; it is bounded so that no one fills the host's memory.
enum class Request { State, Ignored };
inline constexpr std::size_t kRequestMaxBytes = 64;
Request parse_request(const void* payload, std::size_t size);

}  // namespace monitor
