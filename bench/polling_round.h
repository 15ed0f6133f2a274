#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

#include "drivers/varnok/register_map.h"
#include "drivers/varnok/varnok.h"
#include "host/smd_controller.h"

// A host side that answers every call at once and keeps nothing, so that a
// measurement sees only the driver, the framework and the host calls they make.
class QuietController : public SMDController {
public:
    int Publish(const SMDVDevice&, int, const unsigned char*, unsigned int, bool) override {
        return 0;
    }
    bool SaveHistory(const SMDVDevice&, const unsigned char*, unsigned int) override {
        return true;
    }
    bool CheckSignal(const SMDVDevice&, int, const std::string&, const std::string&,
                     const std::string&, const std::string&, bool, unsigned short) override {
        return false;
    }
    bool CheckAnalogue(const SMDVDevice&, const std::string&, const std::string&, const float&,
                       int) override {
        return false;
    }
    bool CheckAOReport(const SMDVDevice&, const std::string&, float) override { return false; }
    bool CheckBatch(const SMDVDevice&, const std::vector<rule_value>&) override { return false; }
    int WriteLine(const SMDVDevice&, const unsigned char*, unsigned int length) override {
        return static_cast<int>(length);
    }
};

// The replies of one polling round, as register values after the master has
// checked the frame's CRC: one alarm-list block per text.
struct RoundReplies {
    using Block = std::vector<std::uint16_t>;

    explicit RoundReplies(const std::vector<std::string>& alarm_texts) {
        for (std::size_t i = 0; i < kPollBlocks[0].count; ++i) {
            measurements.push_back(static_cast<std::uint16_t>(200 + i));
        }
        mode = {1};
        counters = {0x0001, 0x0005, 0, 12, 34, 0x0001, 0x0002, 0, 9, 0, 1, 0, 2};
        alarms = {static_cast<std::uint16_t>(alarm_texts.size())};
        for (const std::string& text : alarm_texts) {
            // The text's memory image is the register table in host order.
            Block block(kAlarmBlockRegisters, 0);
            const std::size_t length = std::min<std::size_t>(text.size(), kAlarmTextSize);
            std::memcpy(block.data(), text.data(), length);
            texts.push_back(block);
        }
    }

    Block measurements, mode, counters, alarms;
    std::vector<Block> texts;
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

// Delivers one reply the way SPModbus does once a frame is complete: the
// registers land in tab_registers, then process_payload decodes them.
inline int deliver(Varnok& device, const RoundReplies::Block& reply) {
    std::copy(reply.begin(), reply.end(), device.tab_registers);
    return device.process_payload(SPModbus::TAB_REGISTERS, static_cast<unsigned>(reply.size()));
}

// One whole round from the polling request to RoundDone; 0 when it completed.
inline int poll_round(Varnok& device, const RoundReplies& replies) {
    device.RefreshStatus();
    deliver(device, replies.measurements);
    deliver(device, replies.mode);
    deliver(device, replies.counters);
    int result = deliver(device, replies.alarms);
    for (const RoundReplies::Block& text : replies.texts) result = deliver(device, text);
    return result;
}

// A device attached to a QuietController, as the host sets one up.
struct QuietVarnok {
    QuietVarnok() { device.Init(controller, 1, Json::Value()); }

    std::shared_ptr<QuietController> controller = std::make_shared<QuietController>();
    Varnok device;
};
