// LoadFromCache with arbitrary bytes and claimed lengths, then Get_Value for
// every value key and unknown ones; the restore's round runs the alarm
// evaluation on whatever the bytes hold (alarm counts up to 255, slots
// without a terminating zero).
//
// Input: an even first byte offers the rest, cut or zero-padded to one
// record, with the record length; an odd one reads a claimed length (4 bytes,
// high first) and offers the rest with it, padded only when the claim is the
// record length.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/varnok/register_map.h"
#include "drivers/varnok/varnok.h"
#include "fuzz/byte_reader.h"
#include "fuzz/require.h"
#include "tests/support/counting_controller.h"

namespace {

constexpr int kRecordLength = static_cast<int>(sizeof(Varnok_Data_t));
constexpr std::size_t kStampOffset = offsetof(Varnok_Data_t, update_time);

// The alarm-list signal an entry must raise, read from the slot's bytes.
std::string_view expected_list_key(const char* slot) {
    const std::string_view text(slot, strnlen(slot, kAlarmSlotSize));
    if (text.find("SD") != std::string_view::npos) return "alarmList_sd";
    if (text.find("BOC") != std::string_view::npos) return "alarmList_boc";
    return "alarmList_other";
}

bool refuses(const Varnok& device, const std::string& key) {
    try {
        device.Get_Value(0, key);
    } catch (const std::out_of_range&) {
        return true;
    }
    return false;
}

void check_taken(const Varnok& device, const CountingController& host,
                 const std::vector<unsigned char>& offered) {
    require(host.published == 1 && host.stored == 1, "a restore is published and stored once");
    require(std::memcmp(&device.data(), offered.data(), kStampOffset) == 0,
            "a restore takes every byte before the time stamp");

    const Varnok_Data_t& r = device.data();
    std::vector<const CountingController::Signal*> list_signals;
    for (const CountingController::Signal& s : host.signals) {
        if (s.key.rfind("alarmList_", 0) == 0) list_signals.push_back(&s);
    }
    require(list_signals.size() <= kAlarmSlots, "the evaluation stays within the 15 slots");
    require(r.alarm_count > kAlarmSlots || list_signals.size() == r.alarm_count,
            "one alarm-list signal per counted entry");
    for (std::size_t i = 0; i < list_signals.size(); ++i) {
        const char* slot = r.alarm_list[i];
        require(list_signals[i]->key == expected_list_key(slot),
                "an entry is classed by its own slot's text");
        require(list_signals[i]->value == (slot[0] == '!'), "an entry is active by its first byte");
    }

    for (const RegisterField& field : kRegisterMap) {
        if (field.key.empty()) continue;
        require(!refuses(device, std::string(field.key)), "a fresh restore answers every key");
    }
    require(refuses(device, "") && refuses(device, "L1_N") && refuses(device, "alarm_count"),
            "an unknown key is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    int claimed = kRecordLength;
    std::vector<unsigned char> offered;
    if ((in.byte() & 1U) == 0) {
        offered = in.bytes(sizeof(Varnok_Data_t));
    } else {
        claimed = static_cast<int>(in.word32());
        offered = in.rest();
    }
    // Exactly as many bytes as the claim promises, so that any read past the
    // offer is caught.
    if (claimed == kRecordLength) offered.resize(sizeof(Varnok_Data_t));

    auto host = std::make_shared<CountingController>();
    Varnok device;
    device.Init(host, 0, Json::Value());

    const int taken = device.LoadFromCache(offered.data(), claimed);
    if (claimed != kRecordLength) {
        const std::vector<unsigned char> zeros(sizeof(Varnok_Data_t), 0);
        require(taken == 0 && host->published == 0 && host->stored == 0,
                "a record of the wrong length is refused");
        require(std::memcmp(&device.data(), zeros.data(), zeros.size()) == 0,
                "a refused restore leaves the record alone");
        require(refuses(device, "l1_n"), "no value before a round");
        return 0;
    }
    require(taken == 1, "a record of the right length is taken");
    check_taken(device, *host, offered);
    return 0;
}
