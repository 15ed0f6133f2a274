/*
 * Builds the payloads the link publishes and recognises the request it accepts. A record becomes a
 * binary header and its bytes; the rest is compact JSON. A signal is made in two steps, as its
 * replay flag is settled only when it is sent.
 */
#include "monitor/upstream/upstream_message.h"

#include <json/value.h>

#include <cstring>

#include "monitor/base/json_text.h"

namespace monitor {
namespace {

// Bytes needs only begin() and end(), so Record and std::string share this encoder.
template <class Bytes>
std::string with_header(std::uint32_t seq, int type_id, bool replayed, const Bytes& record) {
    unsigned char header[kRecordHeaderSize];
    // The cast keeps the low 16 bits: 5076 is 0x13D4 and goes out as D4 13.
    upstream_wire::write_record_header(
        upstream_wire::record_header(seq, static_cast<std::uint16_t>(type_id), replayed), header);
    std::string out(header, header + kRecordHeaderSize);
    out.append(record.begin(), record.end());
    return out;
}

}  // namespace

std::string record_payload(std::uint32_t seq, int type_id, bool replayed, const Record& record) {
    return with_header(seq, type_id, replayed, record);
}

std::string record_payload(std::uint32_t seq, int type_id, bool replayed,
                           const std::string& record) {
    return with_header(seq, type_id, replayed, record);
}

std::string signal_body(const SignalChange& change, const std::string& time) {
    Json::Value v(Json::objectValue);
    v["key"] = change.key;
    v["code"] = change.state.code;
    v["name"] = change.state.name;
    v["text"] = change.state.text;
    v["level"] = change.state.level;
    v["raised"] = change.raised;
    v["time"] = time;
    return compact(v);
}

// The body is the host's own compact object: the two members go before its brace.
std::string signal_payload(const std::string& body, std::uint32_t seq, bool replayed) {
    // A body without a closing brace goes out as it is, unnumbered.
    if (body.size() < 2 || body.back() != '}') return body;
    std::string out = body.substr(0, body.size() - 1);
    // With seq 7, {"key":"a"} becomes {"key":"a","seq":7,"replayed":false}; the comma needs a
    // member before it.
    out +=
        ",\"seq\":" + std::to_string(seq) + ",\"replayed\":" + (replayed ? "true" : "false") + "}";
    return out;
}

std::string comm_lost_payload(bool lost, const std::string& reason, const std::string& time) {
    Json::Value v(Json::objectValue);
    v["lost"] = lost;
    v["reason"] = reason;
    v["time"] = time;
    return compact(v);
}

std::string outbox_payload(const OutboxStatus& status, std::uint64_t ignored_requests) {
    Json::Value v(Json::objectValue);
    v["size"] = Json::UInt64(status.size);
    // An empty oldest goes out as null.
    v["oldest"] = status.oldest.empty() ? Json::Value() : Json::Value(status.oldest);
    v["dropped"] = Json::UInt64(status.dropped);
    v["ignored_requests"] = Json::UInt64(ignored_requests);
    return compact(v);
}

Request parse_request(const void* payload, std::size_t size) {
    static constexpr char kState[] = "state";
    // sizeof counts the closing zero, so only 5 bytes pass and memcmp stays within the payload;
    // "state" with a newline is 6 and ignored.
    if (payload == nullptr || size > kRequestMaxBytes || size != sizeof kState - 1)
        return Request::Ignored;
    return std::memcmp(payload, kState, size) == 0 ? Request::State : Request::Ignored;
}

}  // namespace monitor
