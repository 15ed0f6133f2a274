/*
 * Answers the status page's API with JSON or CSV made from the device slots, the store and the
 * upstream link's last reported state. answer() picks the reply by name and turns bad queries and
 * database errors into error answers. State and signals are complete on return, while a history is
 * only checked and set up there and then read piece by piece through HttpAnswer::more. The device
 * and host texts use the same writers as the full state, so their objects have the same form.
 */
#include "monitor/status_page/status_api.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "monitor/base/json_text.h"
#include "monitor/line/byte_stream.h"
#include "monitor/line/line_poller.h"
#include "monitor/report/device_json.h"
#include "monitor/status_page/history_csv.h"
#include "monitor/status_page/history_reply.h"

namespace monitor {
namespace {

// A query the API cannot answer: 400 with the reason.
struct BadQuery {
    // Goes into the answer's "error" as it stands, so it has to make sense to whoever sent the
    // query.
    std::string why;
};

HttpAnswer json_answer(unsigned status, const Json::Value& body) {
    return {status, "application/json", compact(body), {}};
}

HttpAnswer error_answer(unsigned status, const std::string& why) {
    Json::Value body(Json::objectValue);
    body["error"] = why;
    return json_answer(status, body);
}

// The wall-clock text of a moment of the host's monotonic clock.
std::string local_text(HostClock::time_point when) {
    // Takes the moment's age off the current wall clock: a round that ended 90 seconds ago gets
    // the local time of now minus 90. The text is worked out on each call, so it follows a wall
    // clock that has been set anew.
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(HostClock::now() - when);
    return TimeText::local_at(std::time(nullptr) - static_cast<std::time_t>(ago.count()));
}

// The host's local time minus UTC now, in seconds: the zone the page states
// beside the host's local times.
long utc_offset_s() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Seconds east of UTC, with summer time included when in force: 7200 at UTC+2.
    return local.tm_gmtoff;
}

// A file that cannot be examined counts as 0 bytes, so a missing journal does not spoil the sum in
// host_status().
std::uint64_t file_bytes(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The result refers into the query map and lives no longer than it does.
const std::string& required(const std::map<std::string, std::string>& query, const char* name) {
    const auto it = query.find(name);
    if (it == query.end()) throw BadQuery{std::string("\"") + name + "\" is missing"};
    return it->second;
}

// Accepts a number only if it takes up the entire text and lies from low to high, both included;
// anything else becomes a BadQuery that names the parameter and its range.
unsigned whole(const std::string& text, const char* name, unsigned low, unsigned high) {
    unsigned long value = 0;
    std::size_t used = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        // Text without digits and numbers too large for unsigned long both throw; used at 0 sends
        // them to the same refusal as a value out of range.
        used = 0;
    }
    // "12x" stops with used 2 of 3 characters and is refused. The '-' needs its own test because
    // stoul accepts "-1" and wraps it to a huge value. An empty text is caught by used == 0 before
    // text[0] is looked at.
    if (used == 0 || used != text.size() || text[0] == '-' || value < low || value > high)
        throw BadQuery{std::string("\"") + name + "\" must be a whole number from " +
                       std::to_string(low) + " to " + std::to_string(high)};
    return static_cast<unsigned>(value);
}

Json::Value history_json(const ValueHistory& history) {
    Json::Value v(Json::objectValue);
    v["data_id"] = history.data_id;
    v["seconds"] = history.seconds;
    v["sampled"] = history.sampled;
    v["times"] = Json::Value(Json::arrayValue);
    for (const std::time_t when : history.times) v["times"].append(Json::Int64(when));
    v["restored"] = Json::Value(Json::arrayValue);
    for (const std::size_t point : history.restored) v["restored"].append(Json::UInt64(point));
    Json::Value& series = v["series"] = Json::Value(Json::objectValue);
    // history.series[k] holds the values of history.keys[k]; a missing value is appended as null,
    // so later values keep their positions.
    for (std::size_t k = 0; k < history.keys.size(); ++k) {
        Json::Value& values = series[history.keys[k]] = Json::Value(Json::arrayValue);
        for (const std::optional<float>& value : history.series[k])
            values.append(number_or_null(value));
    }
    return v;
}

// The plot's points, kept until the window is read: its JSON is by key.
void write_json(ValueHistory& points, bool whole, std::string& body) {
    // Until the window is whole the body stays empty and the points pile up, because one key's
    // array needs values from all the slices.
    if (whole) body = compact(history_json(points));
}

// The download's rows, written as they are read and let go.
void write_csv(ValueHistory& points, bool, std::string& body) {
    // An empty body marks the first call, so the header is written once, ahead of the first rows.
    if (body.empty()) body = history_csv_header(points);
    history_csv_rows(points, body);
    // Drops the rows just written, or the next call would write them again. The keys and the outer
    // list of series stay, so there is still one list for each key.
    points.times.clear();
    points.restored.clear();
    for (auto& series : points.series) series.clear();
}

}  // namespace

// Slots, store and plugins are held by reference and must outlive this object.
StatusApi::StatusApi(std::list<DeviceSlot>& slots, HistorySource& store, PluginSet& plugins,
                     std::string database)
    : slots_(slots), store_(store), plugins_(plugins), database_(std::move(database)) {}

// BadQuery becomes 400 and DatabaseError 503, each with its reason; an unknown name gives 404.
// Other exceptions pass through to the caller. These handlers cover only what happens before the
// return, not the later reading of a history.
HttpAnswer StatusApi::answer(const std::string& name,
                             const std::map<std::string, std::string>& query) {
    try {
        if (name == "state") return {200, "application/json", state(), {}};
        // The plot and the download share their checks and their reading; they differ in row
        // limit, writer and content type. The null type keeps the answer JSON and without a file
        // name.
        if (name == "history") return history_answer(query, kMaxPoints, write_json, nullptr);
        if (name == "history.csv")
            return history_answer(query, kMaxCsvRows, write_csv, "text/csv; charset=utf-8");
        if (name == "signals") return json_answer(200, recent_signals(query));
        return error_answer(404, "no such API: " + name);
    } catch (const BadQuery& bad) {
        return error_answer(400, bad.why);
    } catch (const DatabaseError& e) {
        return error_answer(503, e.what());
    }
}

// The state of the host and its devices in one object, with devices in slot order.
std::string StatusApi::state() {
    std::string text;
    JsonWriter out(text);
    out.open_object().member("time", time_text_.local()).member("utc_offset_s", utc_offset_s());
    write_host(out.key("host"));
    out.key("devices").open_array();
    for (const DeviceSlot& slot : slots_) write_device(out, slot);
    out.close_array().close_object();
    return text;
}

std::string StatusApi::device(const DeviceSlot& slot) {
    std::string text;
    text.reserve(1024);
    JsonWriter out(text);
    write_device(out, slot);
    return text;
}

std::string StatusApi::host() {
    std::string text;
    JsonWriter out(text);
    write_host(out);
    return text;
}

// Writes one complete device object, for the list in state() and for device() alone. Times and
// outcomes not yet known are written as null and not left out, so a reader can count on the key.
void StatusApi::write_device(JsonWriter& out, const DeviceSlot& slot) {
    const AppPart& app = slot.app;
    out.open_object();
    out.member("type", "device").member("device", slot.config.name);
    out.member("data_id", slot.config.data_id);
    // last_outcome is a pointer that is null while there is no outcome; last_round_end is not used
    // then.
    if (app.last_outcome != nullptr)
        out.member("time", local_text(app.last_round_end)).member("outcome", app.last_outcome);
    else
        out.member("time", nullptr).member("outcome", nullptr);
    out.member("state", state_name(slot));
    if (app.ever_completed)
        out.member("last_completed", local_text(app.last_completed));
    else
        out.member("last_completed", nullptr);
    out.member("age_s", age_seconds(slot));
    // A restore is said as such, with the time its values were measured.
    out.member("restored", app.restored);
    // The shown time is UTC text, so it is parsed first and then given in local time; text that
    // does not parse yields null for "measured".
    const std::optional<std::time_t> measured = TimeText::parse_utc(app.shown.time);
    if (app.restored && measured)
        out.member("measured", TimeText::local_at(*measured));
    else
        out.member("measured", nullptr);
    shown_members(out, slot);
    units_member(out, slot);
    // Fetched once and used for both the alarm keys and the signal list, so the two agree within
    // one object.
    const std::vector<SignalChange> active = slot.signals.active();
    alarm_keys_json(out.key("alarms"), active);
    card_members(out, slot);
    out.key("signals").open_array();
    for (const SignalChange& a : active) {
        out.open_object().member("key", a.key).member("code", a.state.code);
        out.member("name", a.state.name).member("text", a.state.text).close_object();
    }
    out.close_array();
    stats_json(out.key("stats"), app.stats);
    out.key("line").open_object();
    // Without a line the object is still written, but empty.
    if (const LinePoller* line = slot.poller.line) {
        line_members(out, *line);
        // What a technician checks when the line works and the controller stays silent.
        out.member("settings", format_text(line->format()));
    }
    out.close_object();
    if (slot.modbus != nullptr) out.member("address", slot.modbus->slave_address());
    out.close_object();
}

// Gathers the figures that both write_host() and the metrics use, so page and scrape draw on the
// same source.
StatusApi::HostStatus StatusApi::host_status() {
    HostStatus status;
    // SQLite keeps recent writes in a "-wal" file beside the database, so both count: 40960 and
    // 8192 bytes give 49152.
    status.database_bytes = file_bytes(database_) + file_bytes(database_ + "-wal");
    status.link = link_;
    // The outbox stays unset while the link is "off"; readers of the status take that as no link
    // configured and leave its figures out.
    if (link_.state != "off") status.outbox = store_.outbox_status();
    return status;
}

void StatusApi::write_host(JsonWriter& out) {
    const HostStatus status = host_status();
    out.open_object().key("database").open_object().member("path", database_);
    out.member("bytes", status.database_bytes).close_object();
    out.key("upstream").open_object().member("state", status.link.state);
    out.member("broker", status.link.broker).member("reason", status.link.reason);
    out.key("outbox").open_object();
    // With no outbox figures the "outbox" object stays in the text, empty.
    if (status.outbox) {
        out.member("size", status.outbox->size).member("oldest", status.outbox->oldest);
        out.member("dropped", status.outbox->dropped);
    }
    out.close_object().close_object().close_object();
}

// Replaces the last known link state as a whole; it is seen the next time the host part is written
// or host_status() is called.
void StatusApi::link_changed(const std::string& broker, const char* state,
                             const std::string& reason) {
    link_ = {state, broker, reason};
}

// Checks the whole query first, so a bad one is refused with 400 before any reading starts. The
// returned answer has an empty body and a `more` that fills it, slice by slice, up to max_rows.
HttpAnswer StatusApi::history_answer(const std::map<std::string, std::string>& query,
                                     std::size_t max_rows, HistoryWriter writer,
                                     const char* csv_type) {
    const DeviceSlot* slot = find(required(query, "data_id"));
    if (slot == nullptr) throw BadQuery{"no device has this data_id"};
    ValueHistory h;
    h.data_id = slot->config.data_id;
    h.seconds =
        query.count("seconds") != 0 ? whole(query.at("seconds"), "seconds", 1, kMaxSeconds) : 3600;
    const std::string& list = required(query, "keys");
    // Splits at commas: "a,b" gives "a" from 0 to 1, then "b" from 2 to the end at 3, and start 4
    // ends the loop. The <= lets a trailing comma yield an empty key, which the check below treats
    // like any other.
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        h.keys.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    for (auto key = h.keys.begin(); key != h.keys.end(); ++key) {
        if (std::find(slot->config.show.begin(), slot->config.show.end(), *key) ==
            slot->config.show.end())
            throw BadQuery{"\"" + *key + "\" is not a shown key of this device"};
        // Searches only the keys before this one; a hit there means a repeat, while reaching key
        // itself means none.
        if (std::find(h.keys.begin(), key, *key) != key)
            throw BadQuery{"\"" + *key + "\" is asked for twice"};
    }
    // Set before the download's name is made from h and before h is moved into the reply, after
    // which h must not be used.
    h.end = std::time(nullptr);

    HttpAnswer answer{200, "application/json", {}, {}, {}};
    if (csv_type != nullptr) {
        answer.content_type = csv_type;
        answer.attachment = history_csv_name(h);
    }
    // Read in the turns that follow, a slice each.
    answer.more = [reply = std::make_shared<HistoryReply>(store_, reader(*slot), std::move(h),
                                                          max_rows, std::move(writer))](
                      HttpAnswer& a) {
        // This runs after answer() has returned, out of reach of its handlers, so a database error
        // during the reading is turned into a 503 here. Returning false ends the reading.
        try {
            return reply->more(a.body);
        } catch (const DatabaseError& e) {
            a = error_answer(503, e.what());
            return false;
        }
    };
    return answer;
}

// Both parameters are optional: without data_id the store is asked with no device given, and
// without limit kDefaultSignals applies. An unknown data_id is a bad query, not an empty list.
Json::Value StatusApi::recent_signals(const std::map<std::string, std::string>& query) {
    std::optional<unsigned> data_id;
    if (query.count("data_id") != 0) {
        const DeviceSlot* slot = find(query.at("data_id"));
        if (slot == nullptr) throw BadQuery{"no device has this data_id"};
        data_id = slot->config.data_id;
    }
    const unsigned limit = query.count("limit") != 0
                               ? whole(query.at("limit"), "limit", 1, kMaxSignals)
                               : kDefaultSignals;
    Json::Value v(Json::objectValue);
    Json::Value& list = v["signals"] = Json::Value(Json::arrayValue);
    for (const LoggedSignal& logged : store_.recent_signals(data_id, limit)) {
        Json::Value s(Json::objectValue);
        s["time"] = logged.time;
        s["data_id"] = logged.data_id;
        s["key"] = logged.signal.key;
        s["raised"] = logged.signal.raised;
        s["text"] = logged.signal.text;
        list.append(s);
    }
    return v;
}

// Malformed text throws BadQuery from whole(), so null means a valid number that no slot has. The
// upper bound is the largest 32-bit value, which keeps the narrowing in whole() lossless.
const DeviceSlot* StatusApi::find(const std::string& data_id) const {
    const unsigned id = whole(data_id, "data_id", 0, 0xFFFFFFFFU);
    for (const DeviceSlot& slot : slots_) {
        if (slot.config.data_id == id) return &slot;
    }
    return nullptr;
}

// Makes a device's record reader on first use and keeps it for later histories. The map holds
// pointers, so the reference stays good when other readers are added. If loading the plugin
// throws, the entry stays null and the next call tries again.
RecordReader& StatusApi::reader(const DeviceSlot& slot) {
    std::unique_ptr<RecordReader>& r = readers_[slot.config.data_id];
    if (!r) r = std::make_unique<RecordReader>(plugins_.load(slot.config.plugin), slot.config);
    return *r;
}

}  // namespace monitor
