#pragma once

#include <list>
#include <string>
#include <vector>

#include "monitor/device/device_slot.h"
#include "monitor/status_page/exposition_writer.h"
#include "monitor/status_page/http/http_answer.h"
#include "monitor/status_page/status_api.h"
#include "monitor/store/round_store.h"

namespace monitor {

// The host's metrics for Prometheus (GET /metrics): each device's shown
// values, communication loss, age of its last completed round and round
// counters, each line's state and counters, the store's and the upstream
// link's, and the build. Built when scraped, nothing per round; the samples' names and
// labels are written once, when made, so a scrape writes numbers. Values are
// those the host decoded at the end of the device's last round, as the page
// shows them; a value the device refused is left out. The counters come from counters
// the host only ever increments, so they never go back within a run. The
// label `site` is the upstream link's site, absent when none is configured.
class HostMetrics {
public:
    HostMetrics(const std::list<DeviceSlot>& slots, const RoundStore& store, StatusApi& api,
                std::string site);

    ~HostMetrics();

    // The text exposition, 200.
    HttpAnswer answer();

private:
    struct DeviceSeries;
    struct LineSeries;
    void device_samples(ExpositionWriter& out, const DeviceSlot& slot,
                        const DeviceSeries& series) const;

    const std::list<DeviceSlot>& slots_;
    const RoundStore& store_;
    StatusApi& api_;
    // The sample names and labels, written once: only values change.
    std::vector<DeviceSeries> devices_;  // as slots_
    std::vector<LineSeries> lines_;      // each line of a device once
};

}  // namespace monitor
