// The host's RTU master fed arbitrary byte chunks while a request is pending,
// with a Varnok device behind it, so that a delivered reply also drives the
// polling sequence and its next request.
//
// Input, a list of operations: a byte b below 0x80 is a chunk of the b + 1
// bytes that follow; 0x80 + 4k is RefreshStatus; 0x81 + 4k abandons the
// pending request (the host's reply timer); any other byte with bit 7 set
// requests registers, with the start (2 bytes, high first) and count (1 byte)
// that follow.
//
// An independent reading of the bytes sent since the last request says what
// must happen: a complete, well-formed reply with a good CRC is delivered
// once, with the pending request's count; nothing else reaches the driver or
// touches the register table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/varnok/varnok.h"
#include "fuzz/byte_reader.h"
#include "fuzz/require.h"
#include "host/modbus_crc.h"
#include "tests/support/counting_controller.h"

namespace {

constexpr unsigned kMaxOperations = 256;
constexpr unsigned char kSlave = 1;
constexpr unsigned char kReadHoldingRegisters = 0x03;

using Table = std::array<std::uint16_t, SPModbus::kMaxRegisters>;

// The device as the master sees it: every delivery is recorded before the
// driver decodes it.
class DeliveryProbe : public Varnok {
public:
    int process_payload(SPModbus::tab_type kind, unsigned int count) override {
        ++deliveries;
        last_kind = kind;
        last_count = count;
        std::copy(tab_registers, tab_registers + SPModbus::kMaxRegisters, delivered.begin());
        return Varnok::process_payload(kind, count);
    }
    unsigned deliveries = 0;
    SPModbus::tab_type last_kind = SPModbus::TAB_BITS;
    unsigned last_count = 0;
    Table delivered{};
};

// What has been sent since the pending request, read as a reply to it.
struct PendingReply {
    bool pending = false;
    unsigned count = 0;
    std::vector<unsigned char> received;

    std::size_t frame_length() const { return 3 + 2 * count + 2; }
    // The bytes so far begin a well-formed reply (the CRC is judged once whole).
    bool well_begun() const {
        return (received.size() < 1 || received[0] == kSlave) &&
               (received.size() < 2 || received[1] == kReadHoldingRegisters) &&
               (received.size() < 3 || received[2] == 2 * count);
    }
    bool complete() const {
        if (!pending || !well_begun() || received.size() < frame_length()) return false;
        const std::size_t body = frame_length() - 2;
        const std::uint16_t crc = modbus_crc16(received.data(), body);
        return received[body] == (crc & 0xFFU) && received[body + 1] == (crc >> 8);
    }
    std::uint16_t reg(std::size_t i) const {
        return static_cast<std::uint16_t>((received[3 + 2 * i] << 8) | received[4 + 2 * i]);
    }
};

Table table_of(const SPModbus& master) {
    Table t{};
    std::copy(master.tab_registers, master.tab_registers + SPModbus::kMaxRegisters, t.begin());
    return t;
}

// A new frame on the line is a new pending request; an earlier reply's bytes
// no longer count.
void follow_requests(const CountingController& host, std::size_t& frames_seen,
                     PendingReply& reply) {
    if (host.frames.size() == frames_seen) return;
    frames_seen = host.frames.size();
    reply = PendingReply{true, static_cast<unsigned>(host.last_request().second), {}};
}

void feed(DeliveryProbe& device, PendingReply& reply, std::vector<unsigned char> chunk) {
    if (chunk.empty()) return;
    const Table before = table_of(device);
    const unsigned deliveries = device.deliveries;
    const bool was_pending = reply.pending;
    reply.received.insert(reply.received.end(), chunk.begin(), chunk.end());

    const int result = device.process(chunk.data(), static_cast<unsigned>(chunk.size()));
    const bool expect_delivery = reply.complete();
    if (!expect_delivery) {
        require(result != 1 && device.deliveries == deliveries, "only a whole good reply is delivered");
        require(table_of(device) == before, "bytes that deliver nothing leave the registers alone");
        const bool refusable = !was_pending || !reply.well_begun() ||
                               reply.received.size() >= reply.frame_length();
        require(result != -1 || refusable, "a well-begun reply is not refused before its CRC");
        if (result == -1) reply.pending = false;
        return;
    }
    require(result == 1 && device.deliveries == deliveries + 1, "a whole good reply is delivered once");
    require(device.last_kind == SPModbus::TAB_REGISTERS && device.last_count == reply.count,
            "a delivery carries the pending request's count");
    for (std::size_t i = 0; i < SPModbus::kMaxRegisters; ++i) {
        const std::uint16_t expected = i < reply.count ? reply.reg(i) : before[i];
        require(device.delivered[i] == expected, "the delivered registers are the reply's");
    }
    reply.pending = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto host = std::make_shared<CountingController>();
    DeliveryProbe device;
    device.Init(host, 0, Json::Value());

    ByteReader in(data, size);
    PendingReply reply;
    std::size_t frames_seen = 0;
    for (unsigned op = 0; op < kMaxOperations && !in.empty(); ++op) {
        const std::uint8_t b = in.byte();
        if (b < 0x80) {
            feed(device, reply, in.bytes(b + 1U));
        } else if ((b & 3U) == 0) {
            device.RefreshStatus();
        } else if ((b & 3U) == 1) {
            device.abandon_request();
            reply.pending = false;
        } else {
            const int start = in.word();
            const int count = in.byte();
            const int sent = device.modbus_read_registers(start, count);
            require((sent == -1) == (count < 1 || count > static_cast<int>(SPModbus::kMaxRegisters)),
                    "a request is refused only for a count outside 1..125");
        }
        follow_requests(*host, frames_seen, reply);
        require(device.awaiting_reply() == reply.pending, "the master awaits exactly the pending reply");
    }
    return 0;
}
