// A Varnok device driven by an arbitrary sequence of polling requests and
// replies of any kind, count and register contents, delivered the way the
// RTU master does it: registers into tab_registers, then process_payload.
//
// Input, a list of operations: a byte b with b % 4 == 0 is RefreshStatus;
// any other b is a reply made of a kind byte (odd: the register table, even:
// the bit table), a count byte (taken modulo 126) and count registers, two
// bytes each, high byte first.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "drivers/varnok/register_map.h"
#include "drivers/varnok/varnok.h"
#include "fuzz/byte_reader.h"
#include "fuzz/require.h"
#include "tests/support/counting_controller.h"

namespace {

constexpr unsigned kMaxOperations = 512;
constexpr int kTextStep = kAlarmTextStep;

using Request = std::pair<int, int>;

struct Snapshot {
    std::array<unsigned char, sizeof(Varnok_Data_t)> record;
    int step;
    int alarm_index;
    std::size_t frames;
    unsigned published;
    unsigned stored;
};

Snapshot take(const Varnok& device, const CountingController& host) {
    Snapshot s{};
    std::memcpy(s.record.data(), &device.data(), s.record.size());
    s.step = device.pollStep;
    s.alarm_index = device.alarm_index();
    s.frames = host.frames.size();
    s.published = host.published;
    s.stored = host.stored;
    return s;
}

bool same(const Snapshot& a, const Snapshot& b) {
    return a.record == b.record && a.step == b.step && a.alarm_index == b.alarm_index &&
           a.frames == b.frames && a.published == b.published && a.stored == b.stored;
}

// The count a reply must carry to match the row of a step; -1 where no row
// applies (a count of 0 matches nothing either).
int row_count(int step) {
    if (step >= 1 && step <= kAlarmCountStep) return kPollBlocks[step - 1].count;
    return step == kTextStep ? kAlarmBlockRegisters : -1;
}

Request alarm_text_request(int index) {
    return {kAlarmListStart + kAlarmBlockRegisters * index, kAlarmBlockRegisters};
}

// What holds after every call, whatever came in: the record stays within its
// 15 alarm slots, every slot keeps its terminating zero, the never-written
// bytes stay zero.
void check_record(const Varnok& device) {
    const Varnok_Data_t& r = device.data();
    require(r.alarm_count <= kAlarmSlots, "alarm count within the 15 slots");
    require(device.alarm_index() >= 0 && device.alarm_index() <= static_cast<int>(kAlarmSlots),
            "alarm index within 0..15");
    require(r.reserved_36[0] == 0 && r.reserved_36[1] == 0, "record bytes 36..37 stay zero");
    require(r.data_id == 0, "polling never writes the data id");
    for (const char* slot : r.alarm_list) {
        require(slot[kAlarmTextSize] == 0, "byte 50 of every alarm slot stays zero");
    }
}

void refresh(Varnok& device, const CountingController& host) {
    const Snapshot before = take(device, host);
    require(device.RefreshStatus() == 1, "RefreshStatus returns 1");
    const Snapshot after = take(device, host);
    require(after.step == 1, "RefreshStatus starts at step 1");
    require(after.frames == before.frames + 1 && host.last_request() == Request(7, 74),
            "RefreshStatus requests 74 registers from 7");
    require(after.record == before.record && after.alarm_index == before.alarm_index &&
                after.published == before.published,
            "RefreshStatus touches neither the record nor the alarm index");
}

// What a matching reply of steps 4 and 5 must have written.
void check_step_result(const Varnok& device, const Snapshot& before, const Snapshot& after) {
    const Varnok_Data_t& r = device.data();
    if (before.step == kAlarmCountStep) {
        const unsigned low_byte = device.tab_registers[0] & 0xFFU;
        require(r.alarm_count == (low_byte <= kAlarmSlots ? low_byte : kAlarmSlots),
                "the alarm count is the register's low byte, kept within the list");
    }
    if (before.step == kTextStep) {
        require(std::memcmp(r.alarm_list[before.alarm_index], device.tab_registers,
                            kAlarmTextSize) == 0,
                "an alarm block lands in the slot of the alarm index");
        require(after.alarm_index == before.alarm_index + 1, "each alarm block counts once");
    }
}

void reply(Varnok& device, const CountingController& host, ByteReader& in) {
    const auto kind = (in.byte() & 1U) ? SPModbus::TAB_REGISTERS : SPModbus::TAB_BITS;
    const unsigned count = in.byte() % (SPModbus::kMaxRegisters + 1);
    for (unsigned i = 0; i < count; ++i) device.tab_registers[i] = in.word();

    const Snapshot before = take(device, host);
    const int result = device.process_payload(kind, count);
    const Snapshot after = take(device, host);

    const bool matches = kind == SPModbus::TAB_REGISTERS && static_cast<int>(count) == row_count(before.step);
    // A block after the fifteenth has no slot; the driver drops it.
    const bool has_room =
        before.step != kTextStep || before.alarm_index < static_cast<int>(kAlarmSlots);
    if (!matches || !has_room) {
        require(result == 1 && same(before, after), "an unmatched reply changes nothing");
        return;
    }
    check_step_result(device, before, after);

    if (result == 0) {
        require(after.published == before.published + 1 && after.stored == before.stored + 1,
                "a completed round is published and stored once");
        require(after.frames == before.frames, "a completed round requests nothing more");
        const Varnok_Data_t& r = device.data();
        require((before.step == kAlarmCountStep && r.alarm_count == 0) ||
                    (before.step == kTextStep && after.alarm_index >= r.alarm_count),
                "a round completes only after its last block");
        return;
    }
    require(result == 1, "process_payload answers 0 or 1");
    require(after.published == before.published && after.stored == before.stored,
            "an unfinished round publishes and stores nothing");
    require(after.frames == before.frames + 1, "a step that goes on issues one request");
    const Request expected = after.step == kTextStep
                                 ? alarm_text_request(after.alarm_index)
                                 : Request(kPollBlocks[after.step - 1].start,
                                           kPollBlocks[after.step - 1].count);
    require(host.last_request() == expected, "the next request follows the polling order");
    require(after.step == (before.step == kTextStep ? kTextStep : before.step + 1),
            "a matching reply advances one step");
    require(after.step != kTextStep || after.alarm_index < device.data().alarm_count,
            "alarm blocks are requested only for counted alarms");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto host = std::make_shared<CountingController>();
    Varnok device;
    device.Init(host, 0, Json::Value());

    ByteReader in(data, size);
    bool started = false;
    for (unsigned op = 0; op < kMaxOperations && !in.empty(); ++op) {
        if (in.byte() % 4 == 0) {
            refresh(device, *host);
            started = true;
        } else {
            reply(device, *host, in);
        }
        check_record(device);
        require(!started || (device.pollStep >= 1 && device.pollStep <= kTextStep),
                "pollStep within 1..5 once polling has started");
    }
    return 0;
}
