#pragma once

// A polling round fed to a device by hand, the way the host's Modbus master
// feeds it once a reply frame's CRC has checked out: the registers are copied
// into the device's tab_registers, then process_payload decodes them. Shared
// by the driver's tests, the benchmarks and the fuzz targets' seeds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <json/value.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/varnok/register_map.h"
#include "drivers/varnok/varnok.h"
#include "host/sp_modbus.h"
#include "tests/support/no_op_controller.h"

using Registers = std::vector<std::uint16_t>;

// The registers of one alarm-list entry holding `text` (cut at 50 bytes),
// packed as the controller packs it: two characters a register, the first in
// the low byte.
inline Registers alarm_block(std::string_view text) {
    Registers regs(kAlarmBlockRegisters, 0);
    for (std::size_t i = 0; i < text.size() && i < kAlarmTextSize; ++i) {
        const auto byte = static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]));
        regs[i / 2] = static_cast<std::uint16_t>(regs[i / 2] | (i % 2 != 0 ? byte << 8 : byte));
    }
    return regs;
}

// Delivers one reply: the registers land in tab_registers, then
// process_payload runs. Returns what process_payload returns.
template <class Master>
int deliver(Master& device, const Registers& reply,
            SPModbus::tab_type kind = SPModbus::TAB_REGISTERS) {
    std::copy(reply.begin(), reply.end(), device.tab_registers);
    return device.process_payload(kind, static_cast<unsigned int>(reply.size()));
}

// The replies of one round, one block per request: measurements, mode,
// counters, the alarm count and one alarm-list block per text. The
// constructor fills plausible values (each measurement register a value of
// its own, the count equal to the texts); a test may change any block.
struct RoundReplies {
    explicit RoundReplies(const std::vector<std::string>& alarm_texts) {
        for (std::size_t i = 0; i < kPollBlocks[0].count; ++i) {
            measurements.push_back(static_cast<std::uint16_t>(200 + i));
        }
        mode = {1};
        counters = {0x0001, 0x0005, 0, 12, 34, 0x0001, 0x0002, 0, 9, 0, 1, 0, 2};
        alarms = {static_cast<std::uint16_t>(alarm_texts.size())};
        for (const std::string& text : alarm_texts) texts.push_back(alarm_block(text));
    }

    // Visits every block in polling order.
    template <class Visit>
    void for_each(Visit visit) const {
        for (const Registers* block : {&measurements, &mode, &counters, &alarms}) visit(*block);
        for (const Registers& text : texts) visit(text);
    }
    std::vector<Registers> in_order() const {
        std::vector<Registers> out;
        for_each([&out](const Registers& block) { out.push_back(block); });
        return out;
    }

    Registers measurements, mode, counters, alarms;
    std::vector<Registers> texts;
};

// Alarm texts cycling through the three classes the evaluation tells apart,
// active and inactive.
inline std::vector<std::string> mixed_alarm_texts(std::size_t count) {
    static const char* const kTexts[] = {"!SD Overspeed", "BOC Breaker open", "!Low fuel",
                                         "SD Emergency stop", "!BOC Cooldown", "Service due"};
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) texts.emplace_back(kTexts[i % std::size(kTexts)]);
    return texts;
}

// One whole round from the polling request on: RefreshStatus, then every
// reply in order. Returns the last reply's process_payload result (0 once
// the round completed). Allocates nothing of its own: the heap-use test
// counts what the device allocates in here.
inline int poll_round(Varnok& device, const RoundReplies& replies) {
    device.RefreshStatus();
    int result = 1;
    replies.for_each([&](const Registers& block) { result = deliver(device, block); });
    return result;
}

// The same with any replies, e.g. a round with one of them missing.
inline int poll_round(Varnok& device, const std::vector<Registers>& replies) {
    device.RefreshStatus();
    int result = 1;
    for (const Registers& block : replies) result = deliver(device, block);
    return result;
}

// A device attached to a NoOpController, as the host sets one up.
struct QuietVarnok {
    QuietVarnok() { device.Init(controller, 1, Json::Value()); }

    std::shared_ptr<NoOpController> controller = std::make_shared<NoOpController>();
    Varnok device;
};
