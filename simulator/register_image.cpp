/*
 * Sizes the register array to reach the end of the alarm list and decides which register ranges
 * may be read. serves() tests a range against each poll block and then the alarm list.
 */
#include "simulator/register_image.h"

#include "drivers/varnok/register_map.h"

namespace {

constexpr RegisterBlock kAlarmList{kAlarmListStart,
                                   kAlarmBlockRegisters * RegisterImage::kAlarmEntries};

// The end is exclusive, and the range must fit in this one block, so a range that spans two
// adjoining blocks is refused.
bool inside(const RegisterBlock& block, unsigned start, unsigned count) {
    return start >= block.start && start + count <= block.start + block.count;
}

}  // namespace

RegisterImage::RegisterImage() : registers_(kAlarmList.start + kAlarmList.count, 0) {}

bool RegisterImage::serves(unsigned start, unsigned count) {
    if (count == 0) return false;
    for (const RegisterBlock& block : kPollBlocks) {
        if (inside(block, start, count)) return true;
    }
    return inside(kAlarmList, start, count);
}

unsigned alarm_entry_register(unsigned n) { return kAlarmListStart + kAlarmBlockRegisters * n; }
