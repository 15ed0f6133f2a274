// Writes the seed corpora of the fuzz targets: real polling rounds, RTU
// frames, cached records and settings, each in its target's input format.
// Usage: make_seeds <corpus folder>; the files are committed in fuzz/corpus.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "drivers/varnok/register_map.h"
#include "drivers/varnok/varnok.h"
#include "monitor/upstream/record_header.h"
#include "tests/support/counting_controller.h"
#include "tests/support/mbap_frames.h"
#include "tests/support/polling_round.h"
#include "tests/support/rtu_frames.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One reply per request of a round, in polling order.
using Round = std::vector<Registers>;

// Builds the 74 registers numbered 7 to 80. The set lambda takes register numbers and subtracts 7,
// so register 79 lands at index 72; a number below 7 would wrap to a huge index and one above 80
// would run past the vector. Registers not set stay 0.
Registers measurements(std::uint16_t reg_79) {
    Registers r(74, 0);
    const auto set = [&r](int reg, std::uint16_t value) { r[static_cast<std::size_t>(reg - 7)] = value; };
    for (int reg : {7, 8, 9}) set(reg, 230);
    for (int reg : {12, 13, 14}) set(reg, 400);
    for (int reg : {15, 16, 17}) set(reg, 120);
    set(19, 1500);
    set(20, 2305);
    for (int reg : {34, 35, 36, 37}) set(reg, 299);
    for (int reg : {47, 48, 49}) set(reg, 231);
    for (int reg : {51, 52, 53}) set(reg, 401);
    set(54, 501);
    set(57, 274);
    set(59, 280);
    set(60, 45);
    set(61, 85);
    set(68, 0x0018);
    set(69, 0x0040);
    set(79, reg_79);
    set(80, 1);
    return r;
}

// A round whose alarm-count register is count_register; the blocks that
// follow are the texts, as many as the driver asks for.
Round round_of(std::uint16_t count_register, const std::vector<std::string>& texts,
               std::uint16_t mode = 2, std::uint16_t reg_79 = 0) {
    RoundReplies round(texts);
    round.measurements = measurements(reg_79);
    round.mode = {mode};
    round.counters = {0x0000, 0x3039, 0, 12, 345, 0x0001, 0x0002, 0, 77, 0, 3, 0, 9};
    round.alarms = {count_register};
    return round.in_order();
}

// The texts vary the leading "!" and the case and place of "sd". The last one has 50 characters,
// which together with a terminating zero fill a 51-byte alarm slot exactly.
const std::vector<std::string> kTexts = {"!SD Emergency stop", "BOC breaker open",
                                         "!Low fuel level", "sd in lower case",
                                         std::string(50, 'W')};

// device_sequence: 0 is RefreshStatus, 1 a reply of the register kind.
Bytes sequence_input(const std::vector<Round>& rounds) {
    Bytes in;
    for (const Round& round : rounds) {
        in.push_back(0);
        for (const Registers& regs : round) {
            // The register count is a single byte, so a reply of more than 255 registers would be
            // cut to a wrong count. Values follow high byte first: 2305 (0x0901) becomes 09 01.
            in.insert(in.end(), {1, 1, static_cast<unsigned char>(regs.size())});
            for (std::uint16_t r : regs) {
                in.push_back(static_cast<unsigned char>(r >> 8));
                in.push_back(static_cast<unsigned char>(r & 0xFF));
            }
        }
    }
    return in;
}

// rtu_reply: 0x80 is RefreshStatus, a byte b below 0x80 a chunk of b + 1 bytes.
void append_chunks(Bytes& in, const Bytes& bytes, std::size_t chunk) {
    // The chunk size must be 1 to 128: zero would loop forever, and above 128 the length byte n -
    // 1 would reach 0x80 and read as another operation. A 153-byte frame cut by 100 gives length
    // byte 99 with 100 bytes, then 52 with the remaining 53.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        in.push_back(static_cast<unsigned char>(n - 1));
        in.insert(in.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
    }
}

Bytes reply_input(const Round& round, std::size_t chunk) {
    Bytes in = {0x80};
    // Each reply is cut on its own, so no chunk spans two frames. The next request goes out once a
    // reply is delivered, and the following frame has to arrive after it.
    for (const Registers& regs : round) append_chunks(in, reply_frame(1, regs), chunk);
    return in;
}

// Runs a real driver through the round instead of filling the struct by hand, so the record holds
// what decoding those registers yields. It is returned by value and outlives the local device.
Varnok_Data_t polled_record(const Round& round) {
    auto host = std::make_shared<CountingController>();
    Varnok device;
    device.Init(host, 0, Json::Value());
    poll_round(device, round);
    return device.data();
}

Bytes record_input(const Varnok_Data_t& record) {
    // The leading 0 marks a plain record; claimed_input() starts with 1, where a claimed length
    // comes before the bytes.
    Bytes in = {0};
    const auto* p = reinterpret_cast<const unsigned char*>(&record);
    in.insert(in.end(), p, p + sizeof record);
    return in;
}

// Separates the length an input claims from the number of bytes that follow, so the two can
// disagree. The claim is written high byte first: 914 (0x392) becomes 00 00 03 92.
Bytes claimed_input(std::uint32_t claimed, std::size_t bytes) {
    Bytes in = {1, static_cast<unsigned char>(claimed >> 24), static_cast<unsigned char>(claimed >> 16),
                static_cast<unsigned char>(claimed >> 8), static_cast<unsigned char>(claimed)};
    in.resize(in.size() + bytes, 0x21);
    return in;
}

Bytes record_bytes(const Varnok_Data_t& record) {
    const auto* p = reinterpret_cast<const unsigned char*>(&record);
    return Bytes(p, p + sizeof record);
}

// The inspector's message input: the site byte, the topic and its newline,
// the header as the host writes it, the record.
Bytes message_input(unsigned char mode, const std::string& topic,
                    const upstream_wire::RecordHeader& header, const Varnok_Data_t& record) {
    Bytes in = {mode};
    in.insert(in.end(), topic.begin(), topic.end());
    in.push_back('\n');
    const std::size_t at = in.size();
    // Room for the header is made first because write_record_header() writes through a raw
    // pointer. The position is kept as an index, since resize() may move the buffer.
    in.resize(at + upstream_wire::kRecordHeaderSize);
    upstream_wire::write_record_header(header, in.data() + at);
    const Bytes body = record_bytes(record);
    in.insert(in.end(), body.begin(), body.end());
    return in;
}

// The inspector's record-file input: the slots byte, then the records.
Bytes file_input(unsigned char all_slots, const std::vector<Varnok_Data_t>& records) {
    Bytes in = {all_slots};
    for (const Varnok_Data_t& r : records) {
        const Bytes body = record_bytes(r);
        in.insert(in.end(), body.begin(), body.end());
    }
    return in;
}

// Rerunning replaces a seed of the same name, as opening the stream truncates the file. Binary
// mode keeps 0x0A bytes from being translated on platforms that do so. The stream is a temporary,
// so the file is closed when the statement ends.
void write(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
    write(dir, name, Bytes(text.begin(), text.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds <corpus folder>\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];

    // The low byte of the count register is the number of alarms: 0x0103 goes with three texts and
    // 0x0100 with none, although its high byte is set.
    const Round three = round_of(0x0103, {kTexts[0], kTexts[1], kTexts[2]});
    const Round none = round_of(0x0100, {}, 0xFFFF, 30);
    // Counts of 20 and 255 still come with 15 texts, one per alarm slot, because that is as many
    // as the driver asks for.
    const Round twenty = round_of(0x0014, std::vector<std::string>(15, kTexts[0]));
    const Round full = round_of(0x00FF, std::vector<std::string>(15, kTexts[4]));

    const auto seq = root / "device_sequence";
    write(seq, "round_three_alarms", sequence_input({three}));
    write(seq, "round_no_alarm_then_three", sequence_input({none, three}));
    write(seq, "round_count_20", sequence_input({twenty}));
    write(seq, "round_count_255", sequence_input({full}));
    Round broken = three;
    // The second round then begins with its own RefreshStatus while the first is still unfinished.
    broken.erase(broken.begin() + 2);  // counters never come
    write(seq, "broken_round_then_round", sequence_input({broken, none}));

    const auto rtu = root / "rtu_reply";
    write(rtu, "round_three_alarms", reply_input(three, 100));
    write(rtu, "round_byte_by_byte", reply_input(none, 1));
    // 0x82 has its low two bits equal to 2, a register request: start 0x0007, count 125, the
    // largest the master accepts. The reply is 3 + 250 + 2 = 255 bytes, sent as chunks of 128 and
    // 127.
    Bytes longest = {0x82, 0x00, 0x07, 125};
    append_chunks(longest, reply_frame(1, Registers(125, 0xA55A)), 128);
    write(rtu, "longest_reply", longest);
    Bytes exception = {0x80};
    // An exception reply carries the function with its high bit set, 0x03 becoming 0x83, then one
    // code byte. With the CRC it is 5 bytes, fewer than a normal reply's header and data would
    // need.
    append_chunks(exception, with_crc({1, 0x83, 0x04}), 8);  // slave device failure
    write(rtu, "exception_reply", exception);
    Bytes corrupt = reply_input(round_of(0x0100, {}), 128);
    // The two CRC bytes end the input, so the third byte from the end is data. Flipping one bit
    // there leaves a well-formed frame whose CRC no longer matches.
    corrupt[corrupt.size() - 3] ^= 0x01;  // last data byte of the last frame
    write(rtu, "corrupt_crc", corrupt);
    // 0x80 starts a poll and 0x81 abandons its request at once, so the good reply that follows
    // meets no pending request.
    Bytes timed_out = {0x80, 0x81};
    append_chunks(timed_out, reply_frame(1, measurements(0)), 64);
    write(rtu, "reply_after_timeout", timed_out);

    // mbap_reply: 0x80 unit function count is a request, 0x81 gives it up.
    const Bytes request = {0x80, 1, 3, 74};
    // Transaction 0 is what the target's first request gets, so this frame matches wherever a
    // single request precedes it.
    const Bytes measured = mbap_of_rtu(0, reply_frame(1, measurements(0)));
    const auto mbap = root / "mbap_reply";
    Bytes whole = request;
    append_chunks(whole, measured, 64);
    write(mbap, "reply_in_chunks", whole);
    Bytes stale = request;
    // Two requests take transactions 0 and 1, and only 1 is still awaited. The reply to 0 must be
    // dropped and the reply to 1 delivered.
    stale.insert(stale.end(), request.begin(), request.end());
    Bytes both = measured;
    const Bytes next = mbap_of_rtu(1, reply_frame(1, measurements(1)));
    both.insert(both.end(), next.begin(), next.end());
    // The two frames are joined before cutting, so one chunk carries the end of the first and the
    // start of the second. Register 79 differs between them, which tells their contents apart.
    append_chunks(stale, both, 128);
    write(mbap, "old_transaction_then_reply", stale);
    Bytes refused = request;
    // The function is compared without its high bit, so 0x83 answers the awaited function 3 and
    // the exception counts as a matching reply.
    append_chunks(refused, mbap_frame(0, 1, {0x83, 0x02}), 128);
    write(mbap, "exception_reply", refused);
    Bytes given_up = request;
    given_up.push_back(0x81);
    append_chunks(given_up, measured, 128);
    write(mbap, "reply_after_timeout", given_up);
    Bytes not_modbus = request;
    // The last argument sets the protocol id to 1. Such a frame is not Modbus, and the link drops
    // its whole input.
    append_chunks(not_modbus, mbap_frame(0, 1, {3, 2, 0, 1}, 1), 128);
    write(mbap, "protocol_id_1", not_modbus);

    const auto cache = root / "cache_restore";
    write(cache, "polled_record", record_input(polled_record(three)));
    write(cache, "polled_record_no_alarm", record_input(polled_record(none)));
    Varnok_Data_t overfull = polled_record(three);
    overfull.alarm_count = 255;
    std::memset(overfull.alarm_list, 'A', sizeof overfull.alarm_list);
    // The memset left no zero byte in the list, and copying 3 characters leaves out the literal's
    // own terminator. Bytes 48 to 50 are the end of slot 14, so a reader without a bound would run
    // past the list.
    std::memcpy(overfull.alarm_list[14] + 48, "SD!", 3);  // unterminated last slot
    write(cache, "count_255_unterminated", record_input(overfull));
    // A record is 915 bytes: these two seeds are one byte short and one byte long, each with a
    // claim that agrees with its data.
    write(cache, "short_record", claimed_input(914, 914));
    write(cache, "long_record", claimed_input(916, 916));
    // As a signed 32-bit number this claim is -1; as an unsigned one it far exceeds the 16 bytes
    // present.
    write(cache, "negative_length", claimed_input(0xFFFFFFFFU, 16));

    // Records of data id 101 as the inspector meets them: polled ones, one
    // whose every byte past the data id is 0xFF (NaN floats, texts that are
    // no UTF-8), one whose alarm texts are not UTF-8.
    Varnok_Data_t polled = polled_record(three);
    polled.data_id = 101;
    Varnok_Data_t quiet = polled_record(none);
    quiet.data_id = 101;
    Varnok_Data_t ones;
    std::memset(&ones, 0xFF, sizeof ones);
    // Set after the memset, which would otherwise overwrite it.
    ones.data_id = 101;
    Varnok_Data_t latin = overfull;
    latin.data_id = 101;
    // 0xE9 opens a three-byte UTF-8 sequence, but another 0xE9 or an 'A' follows instead of a
    // continuation byte.
    std::memset(latin.alarm_list[0], 0xE9, 10);
    latin.alarm_list[1][0] = static_cast<char>(0xC0);  // an overlong lead
    const std::string topic = "smd/plant-7/101/record";
    const auto message = root / "inspector_message";
    write(message, "live", message_input(0, topic, upstream_wire::record_header(1, 5076, false), polled));
    write(message, "replayed_any_site_all_slots",
          message_input(3, "smd/plant-9/101/record", upstream_wire::record_header(7, 5076, true), latin));
    write(message, "non_finite", message_input(0, topic, upstream_wire::record_header(2, 5076, false), ones));
    // The topic names data id 102 while the record inside says 101.
    write(message, "other_data_id",
          message_input(0, "smd/plant-7/102/record", upstream_wire::record_header(1, 5076, false), polled));
    write(message, "other_type", message_input(0, topic, upstream_wire::record_header(1, 5075, false), polled));
    write(message, "bad_topic", message_input(1, "smd/a+b/1x/record/", upstream_wire::record_header(1, 5076, false), polled));
    const auto file = root / "record_file";
    write(file, "two_records", file_input(0, {polled, quiet}));
    write(file, "non_finite_all_slots", file_input(1, {ones, latin}));
    Bytes cut = file_input(0, {polled});
    // One byte less leaves 914 after the slots byte, not a multiple of the record size, so the
    // file must be refused.
    cut.pop_back();
    write(file, "cut_record", cut);

    const auto settings = root / "init_setting";
    // The settings seeds vary the JSON type as well as the value: b_mode as "3", "03", "1", "x"
    // and the number 3, and signal entries that are empty or no object at all.
    write(settings, "mode_3_signals", std::string(R"({"address": 1,
 "appSetting": {"b_mode": "3"},
 "thresholdSetting": {
  "zet40_0": {"SignalName": "start", "NMAlarmID": "0405001", "ID": "05009", "SignalNumber": "1"},
  "alarmList_sd": {"SignalName": "sd", "ID": "05024"},
  "empty": {},
  "number": 7}})"));
    write(settings, "mode_03_array", std::string(R"({"appSetting": {"b_mode": "03"},
 "thresholdSetting": [{"SignalName": "a"}, 1, "x"]})"));
    write(settings, "mode_1", std::string(R"({"appSetting": {"b_mode": "1"}, "address": 12})"));
    write(settings, "mode_text", std::string(R"({"appSetting": {"b_mode": "x"}, "thresholdSetting": {}})"));
    // Here the signal's fields are an array, an object and a boolean where the first seed has
    // strings.
    write(settings, "mode_number", std::string(R"({"appSetting": {"b_mode": 3},
 "thresholdSetting": {"k": {"NMAlarmID": [1], "ID": {"a": 1}, "SignalNumber": true}}})"));
    write(settings, "no_app_setting", std::string(R"({"address": 300, "appSetting": null})"));
    return 0;
}
