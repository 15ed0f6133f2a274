// Wall-clock costs of the driver's entries. Each round prints the
// "rvSize is" line; run with --benchmark_out=/dev/stderr and stdout sent to
// /dev/null (scripts/measure/bench.sh) to keep the report readable.
#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/support/polling_round.h"

namespace {

constexpr unsigned kFullAlarmList = kAlarmSlots;

// Steps 1 to 4: each iteration decodes the step's reply and issues the next
// request; the alarm count is 15, so step 4 requests the first text rather
// than completing the round.
void DecodeStep(benchmark::State& state) {
    const int step = static_cast<int>(state.range(0));
    QuietVarnok q;
    const RoundReplies replies(mixed_alarm_texts(kFullAlarmList));
    const Registers* const blocks[] = {&replies.measurements, &replies.mode, &replies.counters,
                                       &replies.alarms};
    const Registers& reply = *blocks[step - 1];
    for (auto _ : state) {
        q.device.pollStep = step;
        benchmark::DoNotOptimize(deliver(q.device, reply));
    }
}
BENCHMARK(DecodeStep)->DenseRange(1, kAlarmCountStep);

// Step 5: an alarm-count reply that rewinds the list, then every alarm text
// but the last (which would complete the round). One text costs about
// (this - DecodeStep/4) / 14.
void DecodeAlarmTexts(benchmark::State& state) {
    QuietVarnok q;
    const RoundReplies replies(mixed_alarm_texts(kFullAlarmList));
    for (auto _ : state) {
        q.device.pollStep = kAlarmCountStep;
        deliver(q.device, replies.alarms);
        for (std::size_t i = 0; i + 1 < replies.texts.size(); ++i) {
            benchmark::DoNotOptimize(deliver(q.device, replies.texts[i]));
        }
    }
}
BENCHMARK(DecodeAlarmTexts);

// A complete round through RoundDone, with 0 or 15 alarm texts.
void Round(benchmark::State& state) {
    QuietVarnok q;
    const RoundReplies replies(mixed_alarm_texts(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(poll_round(q.device, replies));
}
BENCHMARK(Round)->Arg(0)->Arg(kFullAlarmList);

std::string keyed_row(bool last) {
    const RegisterField* found = nullptr;
    for (const RegisterField& f : kRegisterMap) {
        if (f.key.empty()) continue;
        if (found == nullptr || last) found = &f;
    }
    return std::string(found->key);
}

// A hit on the first and on the last value key that the lookup meets.
void GetValueHit(benchmark::State& state) {
    QuietVarnok q;
    poll_round(q.device, RoundReplies({}));
    const std::string key = keyed_row(state.range(0) != 0);
    state.SetLabel(key);
    for (auto _ : state) benchmark::DoNotOptimize(q.device.Get_Value(0, key));
}
BENCHMARK(GetValueHit)->Arg(0)->Arg(1);

void expect_refusal(const Varnok& device, const std::string& key) {
    try {
        benchmark::DoNotOptimize(device.Get_Value(0, key));
    } catch (const std::out_of_range& refusal) {
        benchmark::DoNotOptimize(refusal.what());
        return;
    }
    throw std::logic_error("Get_Value answered " + key);
}

void GetValueUnknownKey(benchmark::State& state) {
    QuietVarnok q;
    poll_round(q.device, RoundReplies({}));
    const std::string key = "no_such_key";
    for (auto _ : state) expect_refusal(q.device, key);
}
BENCHMARK(GetValueUnknownKey);

void GetValueStale(benchmark::State& state) {
    QuietVarnok q;
    poll_round(q.device, RoundReplies({}));
    q.device.lastUpdate -= boost::posix_time::minutes(2);
    const std::string key = "l1_n";
    for (auto _ : state) expect_refusal(q.device, key);
}
BENCHMARK(GetValueStale);

// A cached record taken back: copy, then a full RoundDone.
void LoadFromCache(benchmark::State& state) {
    QuietVarnok q;
    poll_round(q.device, RoundReplies(mixed_alarm_texts(kFullAlarmList)));
    const Varnok_Data_t cached = q.device.data();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&cached);
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.device.LoadFromCache(bytes, static_cast<int>(sizeof cached)));
    }
}
BENCHMARK(LoadFromCache);

}  // namespace

BENCHMARK_MAIN();
