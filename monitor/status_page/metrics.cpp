/*
 * Renders the host's state as Prometheus text each time it is scraped. The constructor writes the
 * name and label text of the device and line samples once, in DeviceSeries and LineSeries;
 * answer() then walks the slots and lines and pairs that text with current numbers. The pairing is
 * by position: devices_ follows slots_, and the counter and line series follow the two constant
 * tables below, so these orders must stay in step. Figures of the store and the upstream link are
 * fetched anew on each call.
 */
#include "monitor/status_page/metrics.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include "monitor/line/line_poller.h"
#include "monitor/status_page/exposition_writer.h"

namespace monitor {
namespace {

using Labels = ExpositionWriter::Labels;

// One round counter: the member pointer lets the same table drive the declaration, the label text
// and the reading of the value.
struct RoundCounter {
    const char* name;
    const char* help;
    unsigned RoundStats::*count;
};

// The index here is also the index into DeviceSeries::counters. A new entry needs no other change
// as long as it points to an unsigned member of RoundStats, since the loops over this table take
// its size from std::size.
constexpr RoundCounter kRoundCounters[] = {
    {"smd_rounds_completed_total", "Polled rounds that ran to the end.", &RoundStats::completed},
    {"smd_rounds_restored_total", "Rounds completed from the cache at start.",
     &RoundStats::restored},
    {"smd_rounds_broken_total", "Rounds that did not complete.", &RoundStats::broken},
    {"smd_reply_timeouts_total", "Requests that got no reply in time.", &RoundStats::timeouts},
    {"smd_frame_errors_total", "Replies with a bad CRC, length, address or function.",
     &RoundStats::frame_errors},
    {"smd_exception_replies_total", "Modbus exception replies.", &RoundStats::exceptions},
    {"smd_ignored_replies_total", "Valid replies the driver did not take.", &RoundStats::ignored},
    {"smd_late_replies_total", "Rounds broken by bytes outside their reply window.",
     &RoundStats::late_replies},
    {"smd_write_stalls_total", "Requests the line did not take within the deadline.",
     &RoundStats::write_stalls},
    {"smd_line_down_rounds_total", "Rounds cut short by the line going down.",
     &RoundStats::line_down},
};

// The line families: each a count of the line's (the state as 1 or 0).
struct LineFamily {
    const char* name;
    const char* type;
    const char* help;
    // Reads the current value from the line at scrape time; the lambdas below capture nothing, so
    // they convert to this plain function pointer.
    std::uint64_t (*value)(const LinePoller& line);
};

constexpr LineFamily kLineFamilies[] = {
    {"smd_line_up", "gauge", "1 while the line is up, else 0.",
     [](const LinePoller& l) -> std::uint64_t { return l.state() == LineState::Up ? 1U : 0U; }},
    {"smd_line_stray_bytes_total", "counter",
     "Bytes received while no reply was awaited, or past a frame.",
     [](const LinePoller& l) -> std::uint64_t { return l.health().stray_bytes; }},
    {"smd_line_reopened_total", "counter", "Times the line came back after going down.",
     [](const LinePoller& l) -> std::uint64_t { return l.health().reopened; }},
    {"smd_line_unmatched_replies_total", "counter",
     "Modbus TCP replies for another transaction, unit or function, dropped.",
     [](const LinePoller& l) -> std::uint64_t { return l.health().unmatched_replies; }},
};

// Declares the families whose samples come from loops over devices and lines. They are declared up
// front because one device yields samples of several families, so no single place in those loops
// begins a family.
void declare_families(ExpositionWriter& out) {
    out.family("smd_value", "gauge", "A shown value of the device's last completed round.");
    out.family("smd_device_comm_lost", "gauge",
               "1 while the device's communication is lost, else 0.");
    out.family("smd_device_last_round_age_seconds", "gauge",
               "Seconds since the shown values were measured (last completed round, or a "
               "restored record's own round).");
    for (const RoundCounter& c : kRoundCounters) out.family(c.name, "counter", c.help);
    for (const LineFamily& f : kLineFamilies) out.family(f.name, f.type, f.help);
}

// Takes copies of no figures: both statuses were fetched by answer() for this scrape. The upstream
// families are declared here beside their samples, so a host without a link shows neither the
// names nor a misleading 0.
void host_samples(ExpositionWriter& out, const RoundStore::Status& store,
                  const StatusApi::HostStatus& host) {
    out.family("smd_database_bytes", "gauge", "Size of the database file and its journal.");
    out.sample("smd_database_bytes", {}, host.database_bytes);
    out.family("smd_store_rounds_waiting", "gauge",
               "Rounds waiting in memory while the database cannot be written.");
    out.sample("smd_store_rounds_waiting", {}, std::uint64_t{store.queued});
    out.family("smd_store_rounds_dropped_total", "counter",
               "Rounds dropped because the memory queue was full.");
    out.sample("smd_store_rounds_dropped_total", {}, store.dropped);

    if (!host.outbox) return;  // no link configured
    out.family("smd_upstream_up", "gauge", "1 while the upstream link is connected, else 0.");
    out.sample("smd_upstream_up", {}, std::uint64_t{host.link.state == "up" ? 1U : 0U});
    out.family("smd_outbox_messages", "gauge", "Upstream messages not acknowledged yet.");
    out.sample("smd_outbox_messages", {}, std::uint64_t{host.outbox->size});
    out.family("smd_outbox_dropped_total", "counter",
               "Upstream messages the outbox's bound removed.");
    out.sample("smd_outbox_dropped_total", {}, host.outbox->dropped);
}

}  // namespace

// A device's series: its labels do not change while the host runs.
struct HostMetrics::DeviceSeries {
    // The base labels are site (left out when empty), device and data_id; each series then adds
    // its own. A device "oven" with data_id 101 and no site has device="oven" and data_id="101" in
    // front of, say, key and unit.
    DeviceSeries(const DeviceSlot& slot, const std::string& site) {
        const std::string data_id = std::to_string(slot.config.data_id);
        Labels base;
        if (!site.empty()) base.emplace_back("site", site);
        base.emplace_back("device", slot.config.name);
        base.emplace_back("data_id", data_id);
        // Works on a copy, so the labels one series adds do not reach the next.
        const auto with = [&base](std::initializer_list<Labels::value_type> more) {
            Labels labels = base;
            labels.insert(labels.end(), more);
            return labels;
        };
        // One series for each shown key in config order, the order device_samples relies on; the
        // unit label is present only where the config names a unit for the key.
        for (const std::string& key : slot.config.show) {
            const auto unit = slot.config.units.find(key);
            values.push_back(ExpositionWriter::series(
                "smd_value", unit != slot.config.units.end()
                                 ? with({{"key", key}, {"unit", unit->second}})
                                 : with({{"key", key}})));
        }
        comm_lost = ExpositionWriter::series("smd_device_comm_lost", base);
        age = ExpositionWriter::series("smd_device_last_round_age_seconds", base);
        // A device without a line still gets its round counters, with an empty line label.
        const LinePoller* line = slot.poller.line;
        const std::string line_name = line != nullptr ? line->config().name : std::string();
        const Labels counted = with({{"line", line_name}});
        for (const RoundCounter& c : kRoundCounters)
            counters.push_back(ExpositionWriter::series(c.name, counted));
    }

    std::vector<std::string> values;  // by shown key
    std::string comm_lost;
    std::string age;
    std::vector<std::string> counters;  // by kRoundCounters
};

// The label text of one line and the line it is read from, which is held by reference and so must
// outlive this object.
struct HostMetrics::LineSeries {
    explicit LineSeries(const LinePoller& l) : line(l) {
        for (const LineFamily& f : kLineFamilies)
            series.push_back(ExpositionWriter::series(f.name, {{"line", line.config().name}}));
    }

    const LinePoller& line;
    std::vector<std::string> series;  // by kLineFamilies
};

// Slots, store and api are kept as references and must outlive this object. The device and line
// lists are filled here and nowhere else, so the slots have to be in place before, and their
// names, shown keys and lines must not change afterwards.
HostMetrics::HostMetrics(const std::list<DeviceSlot>& slots, const RoundStore& store,
                         StatusApi& api, std::string site)
    : slots_(slots), store_(store), api_(api) {
    std::vector<const LinePoller*> lines;
    for (const DeviceSlot& slot : slots_) {
        devices_.emplace_back(slot, site);
        const LinePoller* line = slot.poller.line;
        // Devices may share a line: when the second one is reached its pointer is already in the
        // list, so the line's samples appear once, at the place of its first device.
        if (line != nullptr && std::find(lines.begin(), lines.end(), line) == lines.end())
            lines.push_back(line);
    }
    for (const LinePoller* line : lines) lines_.emplace_back(*line);
}

// Defined here, where DeviceSeries and LineSeries are complete types; the header only declares
// them, and destroying the vectors needs their definitions.
HostMetrics::~HostMetrics() = default;

void HostMetrics::device_samples(ExpositionWriter& out, const DeviceSlot& slot,
                                 const DeviceSeries& series) const {
    const std::vector<KeyValue>& values = slot.app.shown.values;
    // values[i] belongs to the i-th shown key, as series.values[i] does. Both sizes bound the
    // loop, so a device with an empty list of shown values simply gives no smd_value samples.
    for (std::size_t i = 0; i < values.size() && i < series.values.size(); ++i) {
        if (!values[i].value) continue;  // refused by the device: no value to give
        out.series_sample("smd_value", series.values[i], *values[i].value);
    }
    out.series_sample("smd_device_comm_lost", series.comm_lost,
                      std::uint64_t{slot.watch.lost ? 1U : 0U});
    // A restore is no new measurement: its age goes on from its own round.
    if (const std::optional<HostClock::time_point> measured = slot.app.measured()) {
        // A floating-point duration keeps the fraction: 1500 ms gives 1.5. With no measured time
        // the sample is left out, since an age of 0 would read as fresh.
        const std::chrono::duration<double> age = HostClock::now() - *measured;
        out.series_sample("smd_device_last_round_age_seconds", series.age, age.count());
    }
    for (std::size_t c = 0; c < std::size(kRoundCounters); ++c)
        out.series_sample(kRoundCounters[c].name, series.counters[c],
                          std::uint64_t{slot.app.stats.*kRoundCounters[c].count});
}

// Builds the whole text in one call and holds nothing over from the scrape before.
HttpAnswer HostMetrics::answer() {
    ExpositionWriter out;
    declare_families(out);
    // Advances together with slots_, one series for each slot; a slot added or removed after
    // construction would shift the labels or run past the end.
    auto series = devices_.begin();
    for (const DeviceSlot& slot : slots_) device_samples(out, slot, *series++);
    for (const LineSeries& line : lines_)
        for (std::size_t f = 0; f < std::size(kLineFamilies); ++f)
            out.series_sample(kLineFamilies[f].name, line.series[f],
                              kLineFamilies[f].value(line.line));
    host_samples(out, store_.status(), api_.host_status());
    out.family("smd_build_info", "gauge", "The host's version; always 1.");
    // The version is text and a sample's value is a number, so it travels as a label on a constant
    // 1.
    out.sample("smd_build_info", {{"version", SMD_VERSION}}, std::uint64_t{1});
    return {200, ExpositionWriter::kContentType, out.text(), {}};
}

}  // namespace monitor
