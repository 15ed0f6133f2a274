#pragma once

#include <cstdint>
#include <cstring>
#include <json/value.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/varnok/varnok.h"
#include "tests/support/polling_round.h"
#include "tests/support/recording_controller.h"

using Request = std::pair<int, int>;  // start register, count

// A Varnok device wired to a recording controller, fed replies the way the
// RTU master delivers them: registers in the table, then process_payload.
struct VarnokFixture {
    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
    Varnok device;

    VarnokFixture() { device.Init(controller, 7, Json::Value()); }

    int reply(const Registers& regs, SPModbus::tab_type kind = SPModbus::TAB_REGISTERS) {
        return deliver(device, regs, kind);
    }

    std::vector<Request> requests() const {
        std::vector<Request> out;
        for (const auto& f : controller->frames) out.emplace_back((f[2] << 8) | f[3], (f[4] << 8) | f[5]);
        return out;
    }

    std::size_t rounds() const { return controller->of("SendSP").size(); }

    const unsigned char* record() const {
        return reinterpret_cast<const unsigned char*>(&device.data());
    }

    // Restores a hand-built record, which completes a round on it.
    void restore(const Varnok_Data_t& record) {
        device.LoadFromCache(reinterpret_cast<const unsigned char*>(&record), sizeof record);
    }
};

inline Varnok_Data_t zero_record() {
    Varnok_Data_t r;
    std::memset(&r, 0, sizeof r);
    return r;
}
