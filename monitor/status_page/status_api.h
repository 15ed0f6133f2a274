#pragma once

#include <json/value.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "monitor/base/json_writer.h"
#include "monitor/base/time_text.h"
#include "monitor/device/device_slot.h"
#include "monitor/device/plugin_library.h"
#include "monitor/device/record_reader.h"
#include "monitor/status_page/http/http_answer.h"
#include "monitor/status_page/history_reply.h"
#include "monitor/status_page/value_history.h"
#include "monitor/store/history_source.h"

namespace monitor {

// What the status page asks of the host: the devices' states, their last
// completed round's values, active signals and line health, the host's
// storage and upstream link, and the history of shown values. Everything is
// built when asked, nothing per round: the current values are those the host
// decoded when the device's last whole round ended (AppPart::shown), the
// history's are read from history rows through a spare device of each
// plug-in.
class StatusApi {
public:
    StatusApi(std::list<DeviceSlot>& slots, HistorySource& store, PluginSet& plugins,
              std::string database);

    // GET /api/NAME?QUERY
    HttpAnswer answer(const std::string& name, const std::map<std::string, std::string>& query);

    // The upstream link as last told: "off" (none configured), "up" or "down".
    struct Link {
        std::string state = "off";
        std::string broker;
        std::string reason;
    };
    // What the page's host panel and /metrics say of the store and the link.
    struct HostStatus {
        std::uint64_t database_bytes = 0;  // the file and its journal
        Link link;
        std::optional<OutboxStatus> outbox;  // with a link only
    };

    // Compact JSON texts: /api/state, a device's card and the host's panel,
    // also the page's events.
    std::string state();
    std::string device(const DeviceSlot& slot);
    std::string host();
    HostStatus host_status();
    // The upstream link went up or down.
    void link_changed(const std::string& broker, const char* state, const std::string& reason);

    // The longest history window a query may ask for, and the most points it
    // gets: a plot's, and a download's (every round of a day at the default
    // 5 s poll; the download's rows are text once read, a slice's records
    // at most are held).
    static constexpr unsigned kMaxSeconds = 7 * 24 * 3600;
    static constexpr std::size_t kMaxPoints = 1000;
    static constexpr std::size_t kMaxCsvRows = 20000;
    // Entries of the signal log one answer holds, unless asked otherwise, and at most.
    static constexpr unsigned kDefaultSignals = 50;
    static constexpr unsigned kMaxSignals = 500;

private:
    // The asked keys over the asked window, for /api/history (JSON) and its
    // CSV (`csv_type` set); past `max_rows` rounds, that many spread evenly.
    // The answer is begun: its window is read in the turns that follow.
    HttpAnswer history_answer(const std::map<std::string, std::string>& query,
                              std::size_t max_rows, HistoryWriter writer, const char* csv_type);
    // /api/signals: the log's newest entries, of one device or of all.
    Json::Value recent_signals(const std::map<std::string, std::string>& query);
    const DeviceSlot* find(const std::string& data_id) const;
    RecordReader& reader(const DeviceSlot& slot);

    std::list<DeviceSlot>& slots_;
    HistorySource& store_;
    PluginSet& plugins_;
    std::string database_;
    std::map<unsigned, std::unique_ptr<RecordReader>> readers_;  // by data id, made when asked
    void write_device(JsonWriter& out, const DeviceSlot& slot);
    void write_host(JsonWriter& out);

    Link link_;
    TimeText time_text_;
};

}  // namespace monitor
