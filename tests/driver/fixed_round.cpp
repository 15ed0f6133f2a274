#include "tests/driver/fixed_round.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "tests/driver/varnok_fixture.h"

namespace {

// Every measurement register holds a value of its own; oil pressure holds
// the largest register value.
Registers measurement_block() {
    Registers regs(74);
    for (std::size_t k = 0; k < regs.size(); ++k) regs[k] = static_cast<std::uint16_t>(0x0101U * k + 7U);
    regs[60 - 7] = 0xFFFF;
    return regs;
}

// run_hours is the most negative pair; the others put the high half first.
const Registers kCounters = {0x8000, 0x0000, 0xDEAD, 0x0102, 0x0304, 0x1234, 0x5678,
                             0xFFFF, 0xFFFE, 0x0001, 0x0000, 0x0000, 0x0001};
const Registers kMode = {0x8000};
const Registers kAlarmCount = {0x0203};  // 3 alarms: the high byte is dropped
const char* const kAlarmTexts[] = {
    "Low oil pressure", "Emergency stop",
    "Overspeed shutdown, check the pick-up and governor"};  // 50 characters

}  // namespace

std::vector<unsigned char> record_after_fixed_round() {
    VarnokFixture f;
    f.device.RefreshStatus();
    f.reply(measurement_block());
    f.reply(kMode);
    f.reply(kCounters);
    f.reply(kAlarmCount);
    for (const char* text : kAlarmTexts) f.reply(alarm_block(text));

    const auto published = f.controller->of("SendSP");
    if (published.size() != 1) throw std::runtime_error("the fixed round did not complete once");
    std::vector<unsigned char> record = published.front().bytes;
    std::memset(record.data() + offsetof(Varnok_Data_t, update_time), 0,
                sizeof(Varnok_Data_t::update_time));
    return record;
}
