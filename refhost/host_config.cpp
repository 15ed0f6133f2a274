/*
 * Turns the JSON configuration file into a HostConfig, or throws a ConfigError for the first
 * problem it finds. load_config parses the text and walks it with one Reader, whose helpers fetch
 * a member, check its type and build the message from file, place and reason. Lines are read
 * before devices, because each device must name a line already seen.
 */
#include "refhost/host_config.h"

#include <json/reader.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace refhost {
namespace {

// Looks up members and checks their types on behalf of one file. The const operator[] yields a
// null value for a missing key, so a missing member and an explicit null are treated alike. It
// needs an object, which is why the read functions check isObject before their first lookup.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw ConfigError(path_ + ": " + where + ": " + what);
    }

    const Json::Value& member(const Json::Value& object, const std::string& where,
                              const char* name) const {
        const Json::Value& v = object[name];
        if (v.isNull()) fail(where, std::string("missing \"") + name + "\"");
        return v;
    }

    std::string text(const Json::Value& object, const std::string& where, const char* name) const {
        const Json::Value& v = member(object, where, name);
        if (!v.isString() || v.asString().empty())
            fail(where, quoted(name) + " must be a non-empty text");
        return v.asString();
    }

    // isUInt judges the value and not its spelling: 5000.0 passes, while 2.5, -1 and 4294967296
    // are refused.
    unsigned whole(const Json::Value& object, const std::string& where, const char* name) const {
        const Json::Value& v = member(object, where, name);
        if (!v.isUInt()) fail(where, quoted(name) + " must be a whole number from 0");
        return v.asUInt();
    }

    // Only an absent or null member gives the fallback; a written 0 is an error and does not
    // select the default. The fallback itself is not checked.
    unsigned positive(const Json::Value& object, const std::string& where, const char* name,
                      unsigned fallback) const {
        if (object[name].isNull()) return fallback;
        const unsigned value = whole(object, where, name);
        if (value == 0) fail(where, quoted(name) + " must be above 0");
        return value;
    }

    double number(const Json::Value& object, const std::string& where, const char* name) const {
        const Json::Value& v = member(object, where, name);
        if (!v.isNumeric()) fail(where, quoted(name) + " must be a number");
        return v.asDouble();
    }

    const Json::Value& list(const Json::Value& object, const std::string& where,
                            const char* name) const {
        const Json::Value& v = member(object, where, name);
        if (!v.isArray()) fail(where, quoted(name) + " must be an array");
        return v;
    }

    static std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

private:
    std::string path_;
};

LineConfig read_line(const Reader& r, const Json::Value& v, const std::string& where) {
    if (!v.isObject()) r.fail(where, "not an object");
    LineConfig line;
    line.name = r.text(v, where, "name");
    line.port = r.text(v, where, "port");
    // The struct's initial values serve as fallbacks, so these defaults are kept in the header
    // alone.
    line.timeout_ms = r.positive(v, where, "timeout_ms", line.timeout_ms);
    line.reconnect_min_ms = r.positive(v, where, "reconnect_min_ms", line.reconnect_min_ms);
    line.reconnect_max_ms = r.positive(v, where, "reconnect_max_ms", line.reconnect_max_ms);
    // Compared after the defaults are filled in: a reconnect_min_ms of 90000 on its own fails
    // against the default maximum of 60000.
    if (line.reconnect_max_ms < line.reconnect_min_ms)
        r.fail(where, "\"reconnect_max_ms\" is below \"reconnect_min_ms\"");
    line.connect_timeout_ms = r.positive(v, where, "connect_timeout_ms", line.connect_timeout_ms);
    return line;
}

std::map<std::string, Threshold> read_thresholds(const Reader& r, const Json::Value& v,
                                                 const std::string& where) {
    std::map<std::string, Threshold> out;
    if (v.isNull()) return out;
    if (!v.isObject()) r.fail(where, "\"thresholds\" is not an object");
    for (const std::string& key : v.getMemberNames()) {
        const std::string at = where + ": thresholds." + key;
        const Json::Value& t = v[key];
        if (!t.isObject()) r.fail(at, "not an object");
        const double low = r.number(t, at, "low");
        const double high = r.number(t, at, "high");
        // Equal limits pass; only a reversed pair is refused.
        if (low > high) r.fail(at, "\"low\" is above \"high\"");
        out.emplace(key, Threshold{low, high});
    }
    return out;
}

DeviceConfig read_device(const Reader& r, const Json::Value& v, const std::string& where) {
    if (!v.isObject()) r.fail(where, "not an object");
    DeviceConfig d;
    d.name = r.text(v, where, "name");
    d.line = r.text(v, where, "line");
    d.plugin = r.text(v, where, "plugin");
    d.data_id = r.whole(v, where, "data_id");
    d.poll_ms = r.positive(v, where, "poll_ms", d.poll_ms);
    // 3ULL makes the product 64 bits wide: a poll_ms of 2000000000 gives 6000000000, capped to
    // 4294967295, where 32 bits would wrap to 1705032704.
    d.comm_loss_ms = r.positive(v, where, "comm_loss_ms",
                                static_cast<unsigned>(std::min(3ULL * d.poll_ms, 0xFFFFFFFFULL)));
    // When left out, settings becomes an empty object, so the address can be merged in and Init
    // gets an object either way.
    d.settings = v["settings"].isNull() ? Json::Value(Json::objectValue) : v["settings"];
    if (!d.settings.isObject()) r.fail(where, "\"settings\" is not an object");
    if (!v["address"].isNull()) {
        const unsigned address = r.whole(v, where, "address");
        // The range of Modbus unit addresses; 0 is for broadcasts, which no device answers.
        if (address < 1 || address > 247) r.fail(where, "\"address\" must be 1 to 247");
        // Merged after settings is copied, so the device entry's address replaces one given inside
        // settings.
        d.settings["address"] = address;
    }
    d.thresholds = read_thresholds(r, v["thresholds"], where);
    const Json::Value& show = v["show"];
    if (!show.isNull() && !show.isArray()) r.fail(where, "\"show\" is not an array");
    // A null value iterates as empty, so a missing "show" leaves the list empty.
    for (const Json::Value& key : show) {
        if (!key.isString()) r.fail(where, "\"show\" holds a value that is not a text");
        d.show.push_back(key.asString());
    }
    return d;
}

Json::Value parse(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path + ": cannot be read");
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Without this, jsoncpp would keep the last of two equal keys and say nothing.
    builder["rejectDupKeys"] = true;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        // jsoncpp reports on several lines: position, then reason.
        std::string one_line;
        std::istringstream lines(errors);
        for (std::string part; std::getline(lines, part);) {
            const auto first = part.find_first_not_of(" *");
            if (first != std::string::npos)
                one_line += (one_line.empty() ? "" : ": ") + part.substr(first);
        }
        throw ConfigError(path + ": not valid JSON: " + one_line);
    }
    return root;
}

}  // namespace

HostConfig load_config(const std::string& path) {
    const Json::Value root = parse(path);
    const Reader r(path);
    if (!root.isObject()) r.fail("top level", "not an object");

    HostConfig config;
    config.database = r.text(root, "top level", "database");

    // An empty array passes here, but then the first device fails because its line cannot be
    // found.
    const Json::Value& lines = r.list(root, "top level", "lines");
    std::set<std::string> line_names;
    for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
        const std::string where = "lines[" + std::to_string(i) + "]";
        config.lines.push_back(read_line(r, lines[i], where));
        // The second member is false when the name was there already, so the later entry of a pair
        // is the one reported.
        if (!line_names.insert(config.lines.back().name).second) r.fail(where, "name used twice");
    }

    const Json::Value& devices = r.list(root, "top level", "devices");
    if (devices.empty()) r.fail("devices", "no device configured");
    std::set<std::string> device_names;
    std::set<unsigned> data_ids;  // the cache and the history are keyed by it
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        DeviceConfig d = read_device(r, devices[i], where);
        if (line_names.count(d.line) == 0)
            r.fail(where, "line \"" + d.line + "\" is not configured");
        if (!device_names.insert(d.name).second) r.fail(where, "name used twice");
        if (!data_ids.insert(d.data_id).second) r.fail(where, "data_id used twice");
        config.devices.push_back(std::move(d));
    }
    return config;
}

}  // namespace refhost
