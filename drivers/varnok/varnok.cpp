#include "drivers/varnok/varnok.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "drivers/varnok/alarm_signals.h"
#include "drivers/varnok/register_map.h"

namespace {
constexpr int kLineSpeed = 9600;
constexpr unsigned char kSerial8N1 = 1;
constexpr std::int64_t kMaxAgeSeconds = 60;
}  // namespace

Varnok::Varnok() {
    deviceType = "varnok";
    baudRate = kLineSpeed;
    serialSetting = kSerial8N1;
}

Varnok::~Varnok() = default;

int Varnok::RefreshStatus() {
    SMDSPDevice::RefreshStatus();
    pollStep = 1;
    const RegisterBlock& first = kPollBlocks[0];
    modbus_read_registers(first.start, first.count);
    return 1;
}

int Varnok::process_payload(SPModbus::tab_type kind, unsigned int count) {
    if (kind != SPModbus::TAB_REGISTERS) return 1;
    if (pollStep >= 1 && pollStep <= kAlarmCountStep) return decode_step(count);
    if (pollStep == kAlarmTextStep) return store_alarm_text(count);
    return 1;
}

int Varnok::decode_step(unsigned int count) {
    const int step = pollStep;
    if (count != kPollBlocks[step - 1].count) return 1;

    unsigned char* record = reinterpret_cast<unsigned char*>(&data_);
    for (const RegisterField& field : fields_of_step(step)) {
        decode_field(field, tab_registers, record);
    }

    if (step < kAlarmCountStep) {
        pollStep = step + 1;
        const RegisterBlock& next = kPollBlocks[step];
        modbus_read_registers(next.start, next.count);
        return 1;
    }

    // The list holds 15 texts while the count is a byte: keep the count that
    // the list can back, so every reader of the record may index by it.
    if (data_.alarm_count > kAlarmSlots) data_.alarm_count = kAlarmSlots;
    if (data_.alarm_count == 0) {
        std::memset(data_.alarm_list, 0, sizeof data_.alarm_list);
        RoundDone();
        return 0;
    }
    alarmIndex = 0;
    pollStep = kAlarmTextStep;
    request_alarm_text();
    return 1;
}

int Varnok::store_alarm_text(unsigned int count) {
    if (count != kAlarmBlockRegisters) return 1;
    if (alarmIndex < 0 || alarmIndex >= static_cast<int>(kAlarmSlots)) return 1;

    const int entry = alarmIndex;
    ++alarmIndex;
    // The register table in host order is the text's memory image: low byte
    // first, as the controller packs its characters.
    std::memcpy(data_.alarm_list[entry], tab_registers, kAlarmTextSize);
    // A cache restore may have put any count into the record meanwhile; the
    // list still ends at its last slot.
    const int entries = std::min<int>(data_.alarm_count, static_cast<int>(kAlarmSlots));
    if (alarmIndex >= entries) {
        RoundDone();
        return 0;
    }
    request_alarm_text();
    return 1;
}

void Varnok::request_alarm_text() {
    modbus_read_registers(kAlarmListStart + kAlarmBlockRegisters * alarmIndex,
                          kAlarmBlockRegisters);
}

float Varnok::Get_Value(unsigned int, const std::string& key) const {
    if (dataReady != 1) throw std::out_of_range("数据未就绪");
    const std::int64_t age =
        (boost::posix_time::second_clock::local_time() - lastUpdate).total_seconds();
    if (age > kMaxAgeSeconds) throw std::out_of_range("数据已超时");
    const RegisterField* field = find_value_key(key);
    if (field == nullptr) throw std::out_of_range("不支持变量");
    return field_value(*field, reinterpret_cast<const unsigned char*>(&data_));
}

void Varnok::RunCheckThreshold() {
    for (const StatusSignal& s : kStatusSignals) {
        CheckThresholdBool(kStatusLevel, s.key, s.code, s.name, s.name, s.active(data_), s.number);
    }
    CheckThreshold(kBatteryKey, kBatteryName,
                   record_ref<float, kBatteryOffset>(), kBatteryKind);
    evaluate_alarm_list();
    if (data_.reg_79 != kQuietState) reportFlag = 1;
}

void Varnok::evaluate_alarm_list() {
    // A cached record may carry any count and unterminated slots: stay within
    // the 15 slots and the 51 bytes of each.
    for (std::size_t i = 0; i < data_.alarm_count && i < kAlarmSlots; ++i) {
        const char* slot = data_.alarm_list[i];
        const std::string_view text(slot, strnlen(slot, kAlarmSlotSize));
        const AlarmClass* cls = std::begin(kAlarmClasses);
        while (cls->marker != nullptr && text.find(cls->marker) == std::string_view::npos) ++cls;
        CheckThresholdBool(kAlarmListLevel, cls->key, kAlarmListCode, kAlarmListName, cls->text,
                           slot[0] == kActiveMark, cls->number);
    }
}
