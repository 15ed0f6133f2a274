// Heap use of a polling round. Decoding works in the record and the master's
// register table alone; a completed round builds only the signal texts of
// the alarm evaluation, each for one call, and releases them all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/varnok/alarm_signals.h"
#include "tests/support/polling_round.h"

namespace {

// Counted only while armed, so that GoogleTest's own bookkeeping stays out.
bool g_armed = false;
std::size_t g_allocations = 0;
std::size_t g_releases = 0;

struct HeapUse {
    std::size_t allocations;
    std::size_t releases;
};

// Kept out of line: once inlined into a caller, GCC 12 for mipsel pairs the
// free below with the operator new of the caller's block and rejects the
// mismatch (-Wmismatched-new-delete), though operator new here is malloc.
[[gnu::noinline]] void release(void* block) {
    if (g_armed && block != nullptr) ++g_releases;
    std::free(block);
}

template <class Operation>
HeapUse heap_use_of(Operation operation) {
    g_allocations = g_releases = 0;
    g_armed = true;
    operation();
    g_armed = false;
    return {g_allocations, g_releases};
}

// A new string keeps up to capacity() characters inside itself; only a
// longer text takes a heap block.
std::size_t heap_blocks(std::string_view text) {
    return text.size() > std::string().capacity() ? 1 : 0;
}

// RunCheckThreshold builds a key, a code, a name and a text for each
// boolean signal (a status signal passes its name as both name and text, so
// builds it twice), and a key and a name for the battery voltage.
std::size_t fixed_signal_blocks() {
    std::size_t blocks = heap_blocks(kBatteryKey) + heap_blocks(kBatteryName);
    for (const StatusSignal& s : kStatusSignals) {
        blocks += heap_blocks(s.key) + heap_blocks(s.code) + 2 * heap_blocks(s.name);
    }
    return blocks;
}

std::size_t alarm_entry_blocks(const AlarmClass& c) {
    return heap_blocks(c.key) + heap_blocks(kAlarmListCode) + heap_blocks(kAlarmListName) +
           heap_blocks(c.text);
}

TEST(Allocation, DecodingAReplyAllocatesNothing) {
    QuietVarnok q;
    const RoundReplies replies(mixed_alarm_texts(kAlarmSlots));
    std::vector<const Registers*> steps = {&replies.measurements, &replies.mode, &replies.counters,
                                           &replies.alarms};
    // Every alarm text but the last, which completes the round.
    for (std::size_t i = 0; i + 1 < replies.texts.size(); ++i) steps.push_back(&replies.texts[i]);

    q.device.RefreshStatus();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        int result = 0;
        const HeapUse use = heap_use_of([&] { result = deliver(q.device, *steps[i]); });
        ASSERT_EQ(result, 1) << "reply " << i << " should carry the round on";
        EXPECT_EQ(use.allocations, 0U) << "reply " << i;
    }
    EXPECT_EQ(q.device.alarm_index(), static_cast<int>(kAlarmSlots) - 1);
}

TEST(Allocation, ARoundBuildsOnlyItsSignalTexts) {
    // A marker-free text falls into the last class.
    const char* const class_texts[] = {"!SD Overspeed", "BOC Breaker open", "Low fuel"};
    static_assert(std::size(class_texts) == std::size(kAlarmClasses), "one text per class");

    struct Case {
        std::vector<std::string> texts;
        std::size_t expected;
    };
    std::vector<Case> cases = {{{}, fixed_signal_blocks()}};
    for (std::size_t c = 0; c < std::size(kAlarmClasses); ++c) {
        const std::size_t per_entry = alarm_entry_blocks(kAlarmClasses[c]);
        cases.push_back({std::vector<std::string>(kAlarmSlots, class_texts[c]),
                         fixed_signal_blocks() + kAlarmSlots * per_entry});
    }

    for (const Case& c : cases) {
        QuietVarnok q;
        const RoundReplies replies(c.texts);
        int result = -1;
        const HeapUse use = heap_use_of([&] { result = poll_round(q.device, replies); });
        ASSERT_EQ(result, 0) << "the round completes";
        EXPECT_EQ(use.allocations, c.expected) << c.texts.size() << " alarm texts";
        EXPECT_EQ(use.releases, use.allocations) << "every text is released after its call";
    }
}

}  // namespace

void* operator new(std::size_t size) {
    if (g_armed) ++g_allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
