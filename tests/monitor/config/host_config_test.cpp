// load_config on real files: each case is a configuration text and either
// the error it must be refused with, exactly, after the file's name (the
// place in the file, then what is wrong) or the values it must be read as.
#include "monitor/config/host_config.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace monitor {
namespace {

namespace fs = std::filesystem;

// A valid configuration, with members added to its one line and its one device.
std::string config(const std::string& line_extra, const std::string& device_extra) {
    // Both extras are pasted inside an object that already has members, so a non-empty one has to
    // start with a comma: line_extra lands after "port", device_extra after "data_id". For example
    // config(R"(, "timeout_ms": 250)", "") gives the line a timeout and leaves the device alone.
    // With two empty texts the result is the smallest configuration that the table expects to
    // load.
    return R"({"database": "h.db", "lines": [{"name": "rs1", "port": "/dev/ttyS1")" + line_extra +
           R"(}], "devices": [{"name": "g1", "line": "rs1", "plugin": "p.so", "data_id": 101)" +
           device_extra + "}]}";
}
// `extra` needs its leading comma here too. The device keeps its defaults, so what a case sees
// comes from the line or from a default worked out from it.
std::string line_with(const std::string& extra) {
    return config(extra, "");
}
// The line keeps its defaults here, among them the reply timeout of 1000 ms, which is why a
// "comm_loss_ms" of 2999 given through this helper must be refused and 3500 is accepted.
std::string device_with(const std::string& extra) {
    return config("", extra);
}

// Gives thresholds as one text such as "amps=-4..-4,volt=23..29.5". The map hands them out sorted
// by key, so an expected value lists them alphabetically whatever order the configuration used:
// that very case writes volt first.
std::string thresholds_text(const std::map<std::string, Threshold>& thresholds) {
    std::ostringstream out;
    for (const auto& [key, t] : thresholds) {
        // Nothing has been written before the first entry, so the position is 0 and no comma goes
        // out; from the second entry on it is above 0. An empty map therefore gives an empty text,
        // which the "defaults" case expects.
        if (out.tellp() > 0) out << ",";
        // Default stream formatting drops a needless fraction: 23 comes out as "23" and 29.5 as
        // "29.5". Changing the stream's precision or format would break the expected texts in the
        // table.
        out << key << "=" << t.low << ".." << t.high;
    }
    return out.str();
}

// Every value read, by the place it came from.
std::map<std::string, std::string> flatten(const HostConfig& config) {
    // Turning all values into text lets a case compare numbers, paths, lists and optional sections
    // in one way and name just the places it cares about. A place not entered here makes a case
    // that names it fail, so a new field needs an entry before the table can check it. The MQTT
    // password is not entered; it has a test of its own below.
    std::map<std::string, std::string> out;
    // A relative path is expected to come back joined to the configuration file's folder: "h.db"
    // in the text is "@/h.db" in the expected values.
    out["database"] = config.database;
    // The count is an entry of its own, so a case can check that two lines were read without
    // listing what is in them.
    out["lines"] = std::to_string(config.lines.size());
    for (std::size_t i = 0; i < config.lines.size(); ++i) {
        const LineConfig& l = config.lines[i];
        // Builds "lines[0]." and so on, the same zero-based notation that the error messages use
        // for a place in the file.
        const std::string at = "lines[" + std::to_string(i) + "].";
        out[at + "name"] = l.name;
        out[at + "port"] = l.port;
        // Expected to be 1000 when not given. It also feeds the devices on the line: three of
        // these timeouts are the least "comm_loss_ms" a device may have.
        out[at + "timeout_ms"] = std::to_string(l.timeout_ms);
        // The default of 1000 takes part in the order check as well: a line that gives just
        // "reconnect_max_ms": 999 is refused for being below a minimum it never mentions.
        out[at + "reconnect_min_ms"] = std::to_string(l.reconnect_min_ms);
        // May equal the minimum: the table accepts 300 with 300 and refuses 4999 with 5000.
        out[at + "reconnect_max_ms"] = std::to_string(l.reconnect_max_ms);
        out[at + "connect_timeout_ms"] = std::to_string(l.connect_timeout_ms);
    }
    out["devices"] = std::to_string(config.devices.size());
    // An empty indentation makes the writer put the JSON on one line without spaces. Object
    // members come out sorted by key, so the expected settings text has "address" before
    // "appSetting" whatever order they were set in.
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    for (std::size_t i = 0; i < config.devices.size(); ++i) {
        const DeviceConfig& d = config.devices[i];
        const std::string at = "devices[" + std::to_string(i) + "].";
        out[at + "name"] = d.name;
        // This is the name of a line, not its index. The table refuses a device whose line is not
        // configured, such as "rs9", so in a configuration that loads it matches the name of one
        // of the lines.
        out[at + "line"] = d.line;
        out[at + "plugin"] = d.plugin;
        // 0 is a valid id, as the "several_lines_and_devices" case shows, so it cannot serve as a
        // mark for "not given"; leaving the key out is an error instead. Two devices may not share
        // an id.
        out[at + "data_id"] = std::to_string(d.data_id);
        out[at + "poll_ms"] = std::to_string(d.poll_ms);
        // When not given, the expected value is the largest of three polls, three reply timeouts
        // of the line and 10000. A poll of 4000 gives 12000; a timeout of 4000 with a poll of 1000
        // also gives 12000; 250 for both would give 750 and is raised to 10000. The result stops
        // at the 32-bit limit: 1431655765 times 3 is exactly 4294967295, and one more would wrap
        // round to 2 without the cap.
        out[at + "comm_loss_ms"] = std::to_string(d.comm_loss_ms);
        // The device's "address" key is expected inside the settings after loading: "address": 2
        // with no settings reads as {"address":2}. A device that gives no address keeps {} here,
        // although the check for two devices at one address counts it as being at 1.
        out[at + "settings"] = Json::writeString(compact, d.settings);
        out[at + "thresholds"] = thresholds_text(d.thresholds);
        // Kept in the order of the file, since it is a list: "rpm,amps,volt" is expected just as
        // it was written, while the thresholds of the same case come out sorted.
        std::string show;
        for (const std::string& key : d.show) show += (show.empty() ? "" : ",") + key;
        out[at + "show"] = show;
        // Pairs are written as key=unit with commas between them. The "units" case gives rpm first
        // and expects "battery_voltage=V,rpm=1/min", so the order is by key, not by place in the
        // file.
        std::string units;
        for (const auto& [key, unit] : d.units) units += (units.empty() ? "" : ",") + key + "=" + unit;
        out[at + "units"] = units;
    }
    // This entry exists with or without the section, so a case can check that the page is off by
    // expecting "none". For the token it tells just that there is one, which keeps the token
    // itself out of a failed comparison. The inner brackets are needed because + binds tighter
    // than the conditional operator.
    out["http"] = config.http ? config.http->listen + ":" + std::to_string(config.http->port) +
                                    (config.http->token.empty() ? "" : " with a token")
                              : "none";
    // Entered only when there is an http section. A case without one can check "http" but not
    // "http.allowed_hosts", whose absence would fail it. An empty list gives an empty text, as
    // "http_defaults" expects.
    if (config.http) {
        std::string names;
        for (const std::string& name : config.http->allowed_hosts)
            names += (names.empty() ? "" : ",") + name;
        out["http.allowed_hosts"] = names;
    }
    // The same holds for the mqtt entries: they exist only if the section does. A case about a
    // configuration without it cannot name any of these places.
    if (config.mqtt) {
        const MqttConfig& m = *config.mqtt;
        out["mqtt.host"] = m.host;
        out["mqtt.port"] = std::to_string(m.port);
        // When not given it is expected to be made from the site: "s1" gives "smd-host-s1". A
        // given one, such as "c9", is taken as it is.
        out["mqtt.client_id"] = m.client_id;
        // What a site may hold depends on another key. "plant.7" loads while discovery is off and
        // is refused once discovery is on, where just letters, digits, '-' and '_' may be used.
        // '/', '+' and '#' have a meaning in MQTT topics and are refused for the site either way.
        out["mqtt.site"] = m.site;
        out["mqtt.topic_prefix"] = m.topic_prefix;
        out["mqtt.keepalive_s"] = std::to_string(m.keepalive_s);
        // A user name without a password is accepted, as "mqtt_every_key" shows; a password file
        // without a user name is refused.
        out["mqtt.username"] = m.username;
        // The three states of the section become three texts: "none" when it is missing, the
        // resolved CA file path when it is there, and the same path followed by " insecure" when
        // the flag is set.
        out["mqtt.tls"] = m.tls ? m.tls->ca_file + (m.tls->insecure ? " insecure" : "") : "none";
        // Both limits share one entry, so a case states them together, as in "1000..60000" for the
        // defaults.
        out["mqtt.reconnect_ms"] =
            std::to_string(m.reconnect_min_ms) + ".." + std::to_string(m.reconnect_max_ms);
        out["mqtt.outbox_limit"] = std::to_string(m.outbox_limit);
        // The older key "show_values" ends up in this same field, so "mqtt_every_key", which uses
        // the old name, checks it at this place.
        out["mqtt.log_messages"] = m.log_messages ? "true" : "false";
        // An empty prefix stands for discovery being off. The key takes true, false or a text, and
        // the table expects "homeassistant", "off" and the text itself in return. An empty text in
        // the file is refused, so it cannot be taken for off.
        out["mqtt.discovery"] = m.discovery_prefix.empty() ? "off" : m.discovery_prefix;
    }
    return out;
}

// In an error and in a value, "@/" stands for the configuration file's folder.
struct Case {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores alone, as GoogleTest demands of parameter names.
    const char* name;
    // Written to disk exactly as it stands: "@/" is not replaced in it. A text that needs a file
    // in the folder uses a relative name instead.
    std::string text;
    std::string error;  // empty: the text is valid and reads as `values`
    // Pairs of a place as flatten() names it and the text expected there. Places left out are not
    // compared, so a case can stay silent about the defaults it does not test.
    std::vector<std::pair<std::string, std::string>> values;
    // Made beside the configuration first: a name, and the name it links to
    // ("": an empty file).
    std::vector<std::pair<std::string, std::string>> files = {};
};

// GoogleTest prints a parameter through this operator when it reports a failure. Without it the
// struct would be shown as raw bytes; the name alone is enough to find the case in the table.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// `error` must not be empty, since an empty one is what marks a case as valid. The initialiser
// list stops before `files`, which its default leaves empty; with_files() fills it in afterwards.
Case refused(const char* name, std::string text, std::string error) {
    return {name, std::move(text), std::move(error), {}};
}
// The empty error sends the case down the path that loads the file and compares values. With an
// empty `values` it would still check that the text loads.
Case accepted(const char* name, std::string text,
              std::vector<std::pair<std::string, std::string>> values) {
    return {name, std::move(text), "", std::move(values)};
}
// Wraps a case made by refused() or accepted(), so those two need no extra parameter for the few
// texts that depend on other files. The case is taken by value, changed and handed on.
Case with_files(std::vector<std::pair<std::string, std::string>> files, Case c) {
    c.files = std::move(files);
    return c;
}

// Ends in the middle of the top object, after a comma: the caller adds the "devices" member and
// the closing brace. It has to stay above kCases, as does kDevice, because objects in one source
// file are initialised in the order they are written and the table is built from both.
const std::string kDbAndLine =
    R"({"database": "h.db", "lines": [{"name": "rs1", "port": "/dev/ttyS1"}], )";
// The same device that config() writes, as a complete object without brackets round it, so that a
// case can put a second device after it. A text that uses it needs a line named rs1 to be valid.
const std::string kDevice = R"({"name": "g1", "line": "rs1", "plugin": "p.so", "data_id": 101})";

// A valid configuration with a top-level section holding `members`.
std::string section_with(const std::string& section, const std::string& members) {
    // `members` is the whole content of the section, so unlike the extras of line_with() and
    // device_with() it starts without a comma. An empty text gives an empty section, which is how
    // "http_defaults" turns the page on with nothing but defaults.
    return R"({"database": "h.db", ")" + section + R"(": {)" + members +
           R"(}, "lines": [{"name": "rs1", "port": "/dev/ttyS1"}], "devices": [{"name": "g1", )"
           R"("line": "rs1", "plugin": "p.so", "data_id": 101}]})";
}
std::string mqtt_with(const std::string& members) {
    return section_with("mqtt", members);
}
std::string http_with(const std::string& members) {
    return section_with("http", members);
}
std::string storage_with(const std::string& members) {
    return section_with("storage", members);
}
// A valid configuration whose lines are given as JSON array members.
std::string lines_of(const std::string& lines) {
    // The one device is on rs1, so a text meant to load, or to be refused for its ports, has to
    // name one of its lines rs1.
    return R"({"database": "h.db", "lines": [)" + lines + R"(], "devices": [)" + kDevice + "]}";
}
// The port is pasted into a JSON text without escaping, so it must hold no quote or backslash.
// Serial and misspelt schemes go through here as well as gateway addresses.
std::string gateway(const std::string& port) {
    return lines_of(R"({"name": "rs1", "port": ")" + port + R"("})");
}
// Two devices on line rs1, with members added to each.
std::string two_devices(const std::string& first_extra, const std::string& second_extra) {
    // Names and data ids already differ, g1 with 101 and g2 with 102, so neither of those checks
    // can speak first and the outcome rests on what is added. Each extra starts with a comma or is
    // empty.
    return kDbAndLine +
           R"("devices": [{"name": "g1", "line": "rs1", "plugin": "p.so", )"
           R"("data_id": 101)" +
           first_extra + R"(}, {"name": "g2", "line": "rs1", "plugin": "p.so", "data_id": 102)" +
           second_extra + "}]}";
}
// `depth` objects within each other, the innermost empty.
std::string nested(int depth) {
    // Trace for 3: the loop opens two objects, "{}" is the third, and two closing braces follow,
    // giving {"a": {"a": {}}}. `depth` must be at least 1, since 0 would ask for a huge number of
    // closing braces. As a device's settings the result sits below three levels already, the top
    // object, the devices array and the device, so nested(97) reaches 100 and nested(98) reaches
    // 101.
    std::string text;
    for (int i = 1; i < depth; ++i) text += R"({"a": )";
    return text + "{}" + std::string(static_cast<std::size_t>(depth - 1), '}');
}

// Errors are compared in full, so a case also fixes which check speaks first when a text has more
// than one fault. "database_missing" has no lines although its device names rs1, and still expects
// the message about the database; moving that check behind the one for lines would fail it. Limits
// are mostly tested from both sides, for example 2999 refused and 750 accepted for three reply
// timeouts of 1000 and 250. A new message or a changed wording in load_config has to be changed
// here too, character for character.
const Case kCases[] = {
    // The upstream link.
    refused("mqtt_unknown_key", mqtt_with(R"("host": "b", "site": "s1", "hots": "c")"),
            R"(mqtt: unknown key "hots" (did you mean "host"?))"),
    refused("mqtt_site_missing", mqtt_with(R"("host": "b")"), R"(mqtt: missing "site")"),
    refused("mqtt_site_with_a_level", mqtt_with(R"("host": "b", "site": "a/b")"),
            R"(mqtt: "site" must not hold '/', '+' or '#')"),
    refused("mqtt_prefix_wildcard", mqtt_with(R"("host": "b", "site": "s", "topic_prefix": "#")"),
            R"(mqtt: "topic_prefix" must not hold '/', '+' or '#')"),
    refused("mqtt_port_too_high", mqtt_with(R"("host": "b", "site": "s", "port": 70000)"),
            R"(mqtt: "port" must be a whole number from 1 to 65535)"),
    refused("mqtt_port_0", mqtt_with(R"("host": "b", "site": "s", "port": 0)"),
            R"(mqtt: "port" must be a whole number from 1 to 65535)"),
    refused("mqtt_keepalive_4", mqtt_with(R"("host": "b", "site": "s", "keepalive_s": 4)"),
            R"(mqtt: "keepalive_s" must be a whole number from 5 to 65535)"),
    refused("mqtt_password_given_itself",
            mqtt_with(R"("host": "b", "site": "s", "username": "u", "password": "x")"),
            R"(mqtt: unknown key "password" (did you mean "password_file"? )"
            R"(the password is read from a file))"),
    refused("mqtt_user", mqtt_with(R"("host": "b", "site": "s", "user": "u")"),
            R"(mqtt: unknown key "user" (did you mean "username"?))"),
    refused("mqtt_password_without_user",
            mqtt_with(R"("host": "b", "site": "s", "password_file": "pw")"),
            R"(mqtt: "password_file" needs a "username")"),
    refused("mqtt_password_file_absent",
            mqtt_with(R"("host": "b", "site": "s", "username": "u", "password_file": "pw")"),
            "mqtt: password_file @/pw cannot be read"),
    refused("mqtt_tls_without_ca", mqtt_with(R"("host": "b", "site": "s", "tls": {})"),
            R"(mqtt.tls: missing "ca_file")"),
    refused("mqtt_tls_ca_file_absent",
            mqtt_with(R"("host": "b", "site": "s", "tls": {"ca_file": "no-such-ca.pem"})"),
            "mqtt.tls: ca_file @/no-such-ca.pem cannot be read"),
    refused("mqtt_tls_ca_file_a_folder",
            mqtt_with(R"("host": "b", "site": "s", "tls": {"ca_file": "."})"),
            "mqtt.tls: ca_file @/. cannot be read"),
    refused(
        "mqtt_tls_insecure_text",
        mqtt_with(R"("host": "b", "site": "s", "tls": {"ca_file": "host.json", "insecure": 1})"),
        R"(mqtt.tls: "insecure" must be true or false)"),
    refused("mqtt_reconnect_backwards",
            mqtt_with(R"("host": "b", "site": "s", "reconnect_min_ms": 9, "reconnect_max_ms": 8)"),
            R"(mqtt: "reconnect_max_ms" is below "reconnect_min_ms")"),
    refused("mqtt_outbox_zero", mqtt_with(R"("host": "b", "site": "s", "outbox_limit": 0)"),
            R"(mqtt: "outbox_limit" must be a whole number from 1 to 4294967295)"),
    accepted("mqtt_defaults", mqtt_with(R"("host": "broker.local", "site": "s1")"),
             {{"mqtt.host", "broker.local"},
              {"mqtt.port", "1883"},
              {"mqtt.client_id", "smd-host-s1"},
              {"mqtt.topic_prefix", "smd"},
              {"mqtt.keepalive_s", "30"},
              {"mqtt.username", ""},
              {"mqtt.tls", "none"},
              {"mqtt.reconnect_ms", "1000..60000"},
              {"mqtt.outbox_limit", "10000"},
              {"mqtt.log_messages", "false"},
              {"mqtt.discovery", "off"}}),
    accepted("mqtt_discovery_true_is_the_default_prefix",
             mqtt_with(R"("host": "b", "site": "plant_7-b", "discovery": true)"),
             {{"mqtt.discovery", "homeassistant"}}),
    accepted("mqtt_discovery_names_its_prefix",
             mqtt_with(R"("host": "b", "site": "s", "discovery": "ha-test")"),
             {{"mqtt.discovery", "ha-test"}}),
    accepted("mqtt_discovery_false_is_off",
             mqtt_with(R"("host": "b", "site": "plant.7", "discovery": false)"),
             {{"mqtt.discovery", "off"}}),
    refused("mqtt_discovery_prefix_with_a_level",
            mqtt_with(R"("host": "b", "site": "s", "discovery": "home/assistant")"),
            R"(mqtt: "discovery" must be true, false or a prefix without '/', '+' or '#')"),
    refused("mqtt_discovery_empty", mqtt_with(R"("host": "b", "site": "s", "discovery": "")"),
            R"(mqtt: "discovery" must be true, false or a prefix without '/', '+' or '#')"),
    refused("mqtt_discovery_site_not_an_id",
            mqtt_with(R"("host": "b", "site": "plant.7", "discovery": true)"),
            R"(mqtt: with "discovery", "site" may hold only letters, digits, '-' and '_')"),
    accepted("mqtt_every_key",
             mqtt_with(R"("host": "b", "port": 8883, "client_id": "c9", "site": "s", )"
                       R"("topic_prefix": "gensets", "keepalive_s": 10, "username": "u", )"
                       R"("tls": {"ca_file": "host.json", "insecure": true}, )"
                       R"("reconnect_min_ms": 50, "reconnect_max_ms": 400, )"
                       R"("outbox_limit": 20, "show_values": true)"),
             {{"mqtt.port", "8883"},
              {"mqtt.client_id", "c9"},
              {"mqtt.topic_prefix", "gensets"},
              {"mqtt.keepalive_s", "10"},
              {"mqtt.username", "u"},
              {"mqtt.tls", "@/host.json insecure"},
              {"mqtt.reconnect_ms", "50..400"},
              {"mqtt.outbox_limit", "20"},
              {"mqtt.log_messages", "true"}}),
    // "show_values" above is the older name of "log_messages": both still load.
    accepted("mqtt_log_messages", mqtt_with(R"("host": "b", "site": "s", "log_messages": true)"),
             {{"mqtt.log_messages", "true"}}),
    refused("mqtt_log_messages_under_both_names",
            mqtt_with(R"("host": "b", "site": "s", "log_messages": true, "show_values": false)"),
            R"(mqtt: "show_values" is the older name of "log_messages": give one of them)"),
    refused("http_unknown_key", http_with(R"("lisen": "127.0.0.1")"),
            R"(http: unknown key "lisen" (did you mean "listen"?))"),
    refused("http_listen_a_name", http_with(R"("listen": "localhost")"),
            R"(http: "listen" localhost is not an IP address)"),
    refused("http_port_past_16_bits", http_with(R"("port": 65536)"),
            R"(http: "port" must be a whole number from 0 to 65535)"),
    refused(
        "http_token_given_itself", http_with(R"("token": "abc")"),
        R"(http: unknown key "token" (did you mean "token_file"? the token is read from a file))"),
    // "host" is as near "port" as a slip, but meant "listen".
    refused("http_host", http_with(R"("host": "0.0.0.0")"),
            R"(http: unknown key "host" (did you mean "listen"? the address the page listens on))"),
    refused("http_token_file_absent", http_with(R"("token_file": "page.token")"),
            "http: token_file @/page.token cannot be read"),
    accepted("http_defaults", http_with(""), {{"http", "127.0.0.1:8080"}, {"http.allowed_hosts", ""}}),
    accepted("http_allowed_hosts", http_with(R"("allowed_hosts": ["monitor.site.lan", "genset-7"])"),
             {{"http.allowed_hosts", "monitor.site.lan,genset-7"}}),
    refused("http_allowed_host_with_a_port", http_with(R"("allowed_hosts": ["monitor.lan:8080"])"),
            R"(http: "allowed_hosts": "monitor.lan:8080" is not a host name (letters, digits, - and ., no port))"),
    refused("http_allowed_host_not_a_text", http_with(R"("allowed_hosts": [7])"),
            R"(http: "allowed_hosts" must hold texts)"),
    refused("http_allowed_hosts_one_name", http_with(R"("allowed_hosts": "monitor.lan")"),
            R"(http: "allowed_hosts" must be an array)"),
    accepted("http_any_port_on_the_site_network", http_with(R"("listen": "0.0.0.0", "port": 0)"),
             {{"http", "0.0.0.0:0"}}),
    accepted("no_http", device_with(""), {{"http", "none"}, {"devices[0].units", ""}}),
    accepted("units", device_with(R"(, "units": {"rpm": "1/min", "battery_voltage": "V"})"),
             {{"devices[0].units", "battery_voltage=V,rpm=1/min"}}),
    refused("unit_not_a_text", device_with(R"(, "units": {"rpm": 1})"),
            R"(devices[0]: "units.rpm" is not a text)"),
    // Not JSON at all, and JSON this host will not guess about.
    refused("not_json", "{\n  \"database\": \"h.db\",\n  \"lines\": [,\n",
            "not valid JSON: Line 3, Column 13: Syntax error: value, object or array expected."),
    refused("duplicate_json_key",
            R"({"database": "a.db", "database": "b.db", "lines": [], "devices": [])",
            "not valid JSON: Line 1, Column 22: Duplicate key: 'database'"),
    refused("top_level_not_an_object", "[]", "top level: not an object"),
    // One brace too many ends the document early: what follows is refused, not dropped.
    refused("text_after_the_document",
            R"({"database": "h.db", "http": {"port": 1}}, "lines": [], "devices": []})",
            "not valid JSON: Line 1, Column 42: Extra non-whitespace after JSON value."),
    refused("second_document", config("", "") + "\n" + config("", ""),
            "not valid JSON: Line 2, Column 1: Extra non-whitespace after JSON value."),
    accepted("white_space_after_the_document", config("", "") + "\n \t\n", {{"lines", "1"}}),
    // 100 levels of values within values, the top object the first.
    accepted("nested_100_levels", device_with(R"(, "settings": )" + nested(97)),
             {{"devices", "1"}}),
    refused("nested_101_levels", device_with(R"(, "settings": )" + nested(98)),
            "not valid JSON: nested more than 100 levels deep"),
    refused("storage_retention_negative", storage_with(R"("retention_days": -1)"),
            R"(storage: "retention_days" must be a number, 0 or more)"),
    refused("storage_retention_text", storage_with(R"("retention_days": "30")"),
            R"(storage: "retention_days" must be a number, 0 or more)"),
    refused("storage_max_mb_fraction", storage_with(R"("max_mb": 1.5)"),
            R"(storage: "max_mb" must be a whole number from 0 to 4294967295)"),

    // Required keys and their types.
    refused("database_missing", R"({"lines": [], "devices": [)" + kDevice + "]}",
            R"(top level: missing "database")"),
    refused("database_empty", R"({"database": "", "lines": [], "devices": [)" + kDevice + "]}",
            R"(top level: "database" must be a non-empty text)"),
    refused("database_not_text", R"({"database": 5, "lines": [], "devices": [)" + kDevice + "]}",
            R"(top level: "database" must be a non-empty text)"),
    refused("lines_missing", R"({"database": "h.db", "devices": [)" + kDevice + "]}",
            R"(top level: missing "lines")"),
    refused("lines_not_an_array",
            R"({"database": "h.db", "lines": {}, "devices": [)" + kDevice + "]}",
            R"(top level: "lines" must be an array)"),
    refused("devices_missing", R"({"database": "h.db", "lines": []})",
            R"(top level: missing "devices")"),
    refused("devices_empty", kDbAndLine + R"("devices": []})", "devices: no device configured"),
    refused("line_not_an_object",
            R"({"database": "h.db", "lines": [7], "devices": [)" + kDevice + "]}",
            "lines[0]: not an object"),
    refused("line_port_missing",
            R"({"database": "h.db", "lines": [{"name": "rs1"}], "devices": [)" + kDevice + "]}",
            R"(lines[0]: missing "port")"),
    refused("line_name_empty",
            R"({"database": "h.db", "lines": [{"name": "", "port": "p"}], "devices": [)" + kDevice +
                "]}",
            R"(lines[0]: "name" must be a non-empty text)"),
    refused("device_not_an_object", kDbAndLine + R"("devices": ["g1"]})",
            "devices[0]: not an object"),
    refused("device_plugin_missing",
            kDbAndLine + R"("devices": [{"name": "g1", "line": "rs1", "data_id": 101}]})",
            R"(devices[0]: missing "plugin")"),
    refused("device_data_id_missing",
            kDbAndLine + R"("devices": [{"name": "g1", "line": "rs1", "plugin": "p.so"}]})",
            R"(devices[0]: missing "data_id")"),
    refused("data_id_negative",
            kDbAndLine + R"("devices": [{"name": "g1", "line": "rs1", "plugin": "p.so", )"
                         R"("data_id": -1}]})",
            R"(devices[0]: "data_id" must be a whole number from 0 to 4294967295)"),
    refused("timeout_not_a_number", line_with(R"(, "timeout_ms": "100")"),
            R"(lines[0]: "timeout_ms" must be a whole number from 1 to 4294967295)"),
    refused("timeout_fraction", line_with(R"(, "timeout_ms": 1.5)"),
            R"(lines[0]: "timeout_ms" must be a whole number from 1 to 4294967295)"),
    refused("timeout_past_32_bits", line_with(R"(, "timeout_ms": 4294967296)"),
            R"(lines[0]: "timeout_ms" must be a whole number from 1 to 4294967295)"),
    refused("settings_not_an_object", device_with(R"(, "settings": [1])"),
            R"(devices[0]: "settings" is not an object)"),
    refused("show_not_an_array", device_with(R"(, "show": "rpm")"),
            R"(devices[0]: "show" is not an array)"),
    refused("show_holds_a_number", device_with(R"(, "show": ["rpm", 3])"),
            R"(devices[0]: "show" holds a value that is not a text)"),
    refused("thresholds_not_an_object", device_with(R"(, "thresholds": [])"),
            R"(devices[0]: "thresholds" is not an object)"),
    refused("threshold_not_an_object", device_with(R"(, "thresholds": {"volt": 3})"),
            "devices[0]: thresholds.volt: not an object"),
    refused("threshold_high_missing", device_with(R"(, "thresholds": {"volt": {"low": 1}})"),
            R"(devices[0]: thresholds.volt: missing "high")"),
    refused("threshold_low_not_a_number",
            device_with(R"(, "thresholds": {"volt": {"low": "1", "high": 2}})"),
            R"(devices[0]: thresholds.volt: "low" must be a number)"),

    // Ranges.
    refused("address_0", device_with(R"(, "address": 0)"),
            R"(devices[0]: "address" must be a whole number from 1 to 247)"),
    refused("address_248", device_with(R"(, "address": 248)"),
            R"(devices[0]: "address" must be a whole number from 1 to 247)"),
    refused("address_as_text", device_with(R"(, "address": "1")"),
            R"(devices[0]: "address" must be a whole number from 1 to 247)"),
    refused("timeout_0", line_with(R"(, "timeout_ms": 0)"),
            R"(lines[0]: "timeout_ms" must be a whole number from 1 to 4294967295)"),
    refused("reconnect_min_0", line_with(R"(, "reconnect_min_ms": 0)"),
            R"(lines[0]: "reconnect_min_ms" must be a whole number from 1 to 4294967295)"),
    refused("connect_timeout_0", line_with(R"(, "connect_timeout_ms": 0)"),
            R"(lines[0]: "connect_timeout_ms" must be a whole number from 1 to 4294967295)"),
    refused("poll_0", device_with(R"(, "poll_ms": 0)"),
            R"(devices[0]: "poll_ms" must be a whole number from 1 to 4294967295)"),
    refused("comm_loss_0", device_with(R"(, "comm_loss_ms": 0)"),
            R"(devices[0]: "comm_loss_ms" must be a whole number from 1 to 4294967295)"),
    // A window shorter than three reply timeouts counts a device lost while
    // its neighbours' rounds time out.
    refused("comm_loss_below_three_timeouts", device_with(R"(, "comm_loss_ms": 2999)"),
            R"(devices[0]: "comm_loss_ms" 2999 is below three reply timeouts of line "rs1": )"
            R"(give at least 3000)"),
    refused("comm_loss_below_three_given_timeouts",
            config(R"(, "timeout_ms": 250)", R"(, "poll_ms": 5000, "comm_loss_ms": 700)"),
            R"(devices[0]: "comm_loss_ms" 700 is below three reply timeouts of line "rs1": )"
            R"(give at least 750)"),
    refused("reconnect_max_below_default_min", line_with(R"(, "reconnect_max_ms": 999)"),
            R"(lines[0]: "reconnect_max_ms" is below "reconnect_min_ms")"),
    refused("reconnect_max_below_min",
            line_with(R"(, "reconnect_min_ms": 5000, "reconnect_max_ms": 4999)"),
            R"(lines[0]: "reconnect_max_ms" is below "reconnect_min_ms")"),
    refused("threshold_low_above_high",
            device_with(R"(, "thresholds": {"volt": {"low": 29.5, "high": 23}})"),
            R"(devices[0]: thresholds.volt: "low" is above "high")"),

    // Names and references.
    refused("line_name_twice",
            R"({"database": "h.db", "lines": [{"name": "rs1", "port": "a"}, )"
            R"({"name": "rs1", "port": "b"}], "devices": [)" +
                kDevice + "]}",
            "lines[1]: name used twice"),
    refused("device_name_twice",
            kDbAndLine + R"("devices": [)" + kDevice +
                R"(, {"name": "g1", "line": "rs1", "plugin": "p.so", "data_id": 102}]})",
            "devices[1]: name used twice"),
    refused("data_id_twice",
            kDbAndLine + R"("devices": [)" + kDevice +
                R"(, {"name": "g2", "line": "rs1", "plugin": "p.so", "data_id": 101}]})",
            "devices[1]: data_id used twice"),
    // One port, one line: two would take each other's replies.
    refused(
        "two_lines_on_one_device",
        lines_of(R"({"name": "rs1", "port": "/dev/ttyS1"}, {"name": "rs2", "port": "/dev/ttyS1"})"),
        R"(lines[1]: "port" "/dev/ttyS1" is already the port of line "rs1")"),
    refused("two_lines_on_one_device_spelt_twice",
            lines_of(R"({"name": "rs1", "port": "/dev/no-such-tty"}, )"
                     R"({"name": "rs2", "port": "/dev/./no-such-tty"})"),
            R"(lines[1]: "port" "/dev/./no-such-tty" and line "rs1"'s "/dev/no-such-tty" )"
            R"(both lead to /dev/no-such-tty)"),
    with_files({{"ttyUSB0", ""}, {"usb-genset", "ttyUSB0"}},
               refused("two_lines_on_one_device_through_a_link",
                       lines_of(R"({"name": "rs1", "port": "ttyUSB0"}, )"
                                R"({"name": "rs2", "port": "usb-genset"})"),
                       R"(lines[1]: "port" "@/usb-genset" and line "rs1"'s "@/ttyUSB0" )"
                       R"(both lead to @/ttyUSB0)")),
    refused("two_lines_on_one_gateway",
            lines_of(R"({"name": "rs1", "port": "tcp://gw.site:4001"}, )"
                     R"({"name": "rs2", "port": "tcp://GW.site:04001"})"),
            R"(lines[1]: "port" "tcp://GW.site:04001" and line "rs1"'s "tcp://gw.site:4001" )"
            R"(both lead to gw.site:4001)"),
    refused("two_lines_on_one_modbus_tcp_gateway",
            lines_of(R"({"name": "rs1", "port": "modbus-tcp://gw.site"}, )"
                     R"({"name": "rs2", "port": "modbus-tcp://gw.site:502"})"),
            R"(lines[1]: "port" "modbus-tcp://gw.site:502" and line "rs1"'s )"
            R"("modbus-tcp://gw.site" both lead to gw.site:502)"),
    refused("one_gateway_port_named_with_both_framings",
            lines_of(R"({"name": "rs1", "port": "modbus-tcp://gw.site"}, )"
                     R"({"name": "rs2", "port": "tcp://gw.site:502"})"),
            R"(lines[1]: "port" "tcp://gw.site:502" and line "rs1"'s )"
            R"("modbus-tcp://gw.site" both lead to gw.site:502)"),
    accepted("two_ports_of_one_gateway",
             lines_of(R"({"name": "rs1", "port": "tcp://gw.site:4001"}, )"
                      R"({"name": "rs2", "port": "tcp://gw.site:4002"})"),
             {{"lines[0].port", "tcp://gw.site:4001"}, {"lines[1].port", "tcp://gw.site:4002"}}),
    // One address, one device on a line; a device without one is at 1.
    refused("two_devices_at_one_address", two_devices(R"(, "address": 3)", R"(, "address": 3)"),
            R"(devices[1]: address 3 on line "rs1" is taken by device "g1")"),
    refused("two_devices_at_the_default_address", two_devices("", ""),
            R"(devices[1]: address 1 (the default) on line "rs1" is taken by device "g1")"),
    refused("two_devices_at_one_address_in_settings",
            two_devices(R"(, "address": 5)", R"(, "settings": {"address": 5})"),
            R"(devices[1]: address 5 on line "rs1" is taken by device "g1")"),
    accepted("two_devices_at_two_addresses", two_devices("", R"(, "address": 2)"),
             {{"devices", "2"}, {"devices[1].settings", R"({"address":2})"}}),
    accepted("one_address_on_two_lines",
             R"({"database": "h.db", "lines": [{"name": "rs1", "port": "/dev/ttyS1"}, )"
             R"({"name": "rs2", "port": "/dev/ttyS2"}], "devices": [)" +
                 kDevice + R"(, {"name": "g2", "line": "rs2", "plugin": "p.so", "data_id": 102}]})",
             {{"devices", "2"}}),
    refused("address_and_settings_address_differ",
            device_with(R"(, "address": 247, "settings": {"address": 5})"),
            R"(devices[0]: "address" 247 and "settings.address" 5 differ: give the address once)"),
    refused("unknown_line",
            kDbAndLine + R"("devices": [)" + kDevice +
                R"(, {"name": "g2", "line": "rs9", "plugin": "p.so", "data_id": 7}]})",
            R"(devices[1]: line "rs9" is not configured)"),

    // Unknown keys at every level, with the nearest known one.
    refused("unknown_top_key", kDbAndLine + R"("devices": [)" + kDevice + R"(], "databse": 1})",
            R"(top level: unknown key "databse" (did you mean "database"?))"),
    refused("unknown_line_key", line_with(R"(, "timeout": 5)"),
            R"(lines[0]: unknown key "timeout" (did you mean "timeout_ms"?))"),
    refused("unknown_device_key", device_with(R"(, "poll_msec": 100)"),
            R"(devices[0]: unknown key "poll_msec" (did you mean "poll_ms"?))"),
    refused("misspelt_address", device_with(R"(, "adress": 3)"),
            R"(devices[0]: unknown key "adress" (did you mean "address"?))"),
    refused("misspelt_thresholds", device_with(R"(, "thresholdz": {})"),
            R"(devices[0]: unknown key "thresholdz" (did you mean "thresholds"?))"),
    refused("unknown_threshold_key", device_with(R"(, "thresholds": {"v": {"low": 1, "hi": 2}})"),
            R"(devices[0]: thresholds.v: unknown key "hi" (did you mean "high"?))"),
    refused("nothing_near", device_with(R"(, "colour": "red")"),
            R"(devices[0]: unknown key "colour")"),
    // The slave address inside settings is checked before any line opens.
    refused("settings_address_text", device_with(R"(, "settings": {"address": "abc"})"),
            R"(devices[0]: "settings.address" must be a whole number from 1 to 247)"),
    refused("settings_address_fraction", device_with(R"(, "settings": {"address": 2.7})"),
            R"(devices[0]: "settings.address" must be a whole number from 1 to 247)"),
    refused("settings_address_300", device_with(R"(, "settings": {"address": 300})"),
            R"(devices[0]: "settings.address" must be a whole number from 1 to 247)"),
    refused("explicit_null", line_with(R"(, "timeout_ms": null)"),
            R"(lines[0]: "timeout_ms" must be a whole number from 1 to 4294967295)"),
    // Other names for a key, from the table of them.
    refused("threshold_min", device_with(R"(, "thresholds": {"volt": {"min": 23, "high": 29}})"),
            R"(devices[0]: thresholds.volt: unknown key "min" (did you mean "low"? )"
            R"(a threshold is "low" and "high"))"),
    refused("threshold_max", device_with(R"(, "thresholds": {"volt": {"low": 23, "max": 29}})"),
            R"(devices[0]: thresholds.volt: unknown key "max" (did you mean "high"? )"
            R"(a threshold is "low" and "high"))"),
    refused("device_slave", device_with(R"(, "slave": 3)"),
            R"(devices[0]: unknown key "slave" (did you mean "address"? )"
            R"(the slave address, 1 to 247))"),
    refused("device_unit_id", device_with(R"(, "unit_id": 3)"),
            R"(devices[0]: unknown key "unit_id" (did you mean "address"? )"
            R"(the slave address, 1 to 247))"),

    // A line's port: a serial device path, tcp://HOST:PORT or
    // modbus-tcp://HOST[:PORT], nothing else.
    refused("gateway_port_past_16_bits", gateway("tcp://127.0.0.1:99999"),
            R"(lines[0]: "port" "tcp://127.0.0.1:99999" has a port that is not a whole number )"
            R"(from 1 to 65535)"),
    refused("gateway_port_0", gateway("tcp://127.0.0.1:0"),
            R"(lines[0]: "port" "tcp://127.0.0.1:0" has a port that is not a whole number )"
            R"(from 1 to 65535)"),
    refused("gateway_port_a_service_name", gateway("tcp://gw:modbus"),
            R"(lines[0]: "port" "tcp://gw:modbus" has a port that is not a whole number )"
            R"(from 1 to 65535)"),
    refused("gateway_port_signed", gateway("tcp://gw:+502"),
            R"(lines[0]: "port" "tcp://gw:+502" has a port that is not a whole number )"
            R"(from 1 to 65535)"),
    refused("gateway_without_port", gateway("tcp://192.168.1.50"),
            R"(lines[0]: "port" "tcp://192.168.1.50" has no port: expected tcp://HOST:PORT)"),
    refused("gateway_port_empty", gateway("tcp://192.168.1.50:"),
            R"(lines[0]: "port" "tcp://192.168.1.50:" has no port: expected tcp://HOST:PORT)"),
    refused("gateway_without_host", gateway("tcp://:4001"),
            R"(lines[0]: "port" "tcp://:4001" has no host: expected tcp://HOST:PORT)"),
    refused("udp_gateway", gateway("udp://192.168.1.50:4001"),
            R"(lines[0]: "port" "udp://192.168.1.50:4001" has an unknown scheme "udp://": )"
            R"(expected a serial device path like /dev/ttyS1, tcp://HOST:PORT or modbus-tcp://HOST[:PORT])"),
    refused("serial_scheme", gateway("serial:///dev/ttyS1"),
            R"(lines[0]: "port" "serial:///dev/ttyS1" has an unknown scheme "serial://": )"
            R"(expected a serial device path like /dev/ttyS1, tcp://HOST:PORT or modbus-tcp://HOST[:PORT])"),
    refused("gateway_in_capitals", gateway("TCP://192.168.1.50:4001"),
            R"(lines[0]: "port" "TCP://192.168.1.50:4001" has an unknown scheme "TCP://": )"
            R"(expected a serial device path like /dev/ttyS1, tcp://HOST:PORT or modbus-tcp://HOST[:PORT])"),
    accepted("gateway_ports_1_and_65535",
             lines_of(R"({"name": "rs1", "port": "tcp://gw:1"}, )"
                      R"({"name": "rs2", "port": "tcp://gw:65535"})"),
             {{"lines[0].port", "tcp://gw:1"}, {"lines[1].port", "tcp://gw:65535"}}),
    accepted("gateway_by_name", gateway("tcp://gw-7.site.example:4001"),
             {{"lines[0].port", "tcp://gw-7.site.example:4001"}}),
    accepted("modbus_tcp_default_port", gateway("modbus-tcp://192.168.1.60"),
             {{"lines[0].port", "modbus-tcp://192.168.1.60"}}),
    accepted("modbus_tcp_with_port", gateway("modbus-tcp://gw:1502"),
             {{"lines[0].port", "modbus-tcp://gw:1502"}}),
    refused("modbus_tcp_without_host", gateway("modbus-tcp://:502"),
            R"(lines[0]: "port" "modbus-tcp://:502" has no host: expected )"
            R"(modbus-tcp://HOST[:PORT])"),
    refused("modbus_tcp_port_empty", gateway("modbus-tcp://gw:"),
            R"(lines[0]: "port" "modbus-tcp://gw:" has a port that is not a whole number )"
            R"(from 1 to 65535)"),
    refused("modbus_tcp_port_past_16_bits", gateway("modbus-tcp://gw:70000"),
            R"(lines[0]: "port" "modbus-tcp://gw:70000" has a port that is not a whole number )"
            R"(from 1 to 65535)"),

    // What is read.
    accepted("defaults", config("", ""),
             {{"database", "@/h.db"},
              {"lines", "1"},
              {"lines[0].name", "rs1"},
              {"lines[0].port", "/dev/ttyS1"},
              {"lines[0].timeout_ms", "1000"},
              {"lines[0].reconnect_min_ms", "1000"},
              {"lines[0].reconnect_max_ms", "60000"},
              {"lines[0].connect_timeout_ms", "5000"},
              {"devices", "1"},
              {"devices[0].name", "g1"},
              {"devices[0].line", "rs1"},
              {"devices[0].plugin", "@/p.so"},
              {"devices[0].data_id", "101"},
              {"devices[0].poll_ms", "5000"},
              {"devices[0].comm_loss_ms", "15000"},
              {"devices[0].settings", "{}"},
              {"devices[0].thresholds", ""},
              {"devices[0].show", ""}}),
    accepted("line_values_given",
             line_with(R"(, "timeout_ms": 250, "reconnect_min_ms": 300, "reconnect_max_ms": 300, )"
                       R"("connect_timeout_ms": 800)"),
             {{"lines[0].timeout_ms", "250"},
              {"lines[0].reconnect_min_ms", "300"},
              {"lines[0].reconnect_max_ms", "300"},
              {"lines[0].connect_timeout_ms", "800"}}),
    accepted("comm_loss_is_three_polls", device_with(R"(, "poll_ms": 4000)"),
             {{"devices[0].poll_ms", "4000"}, {"devices[0].comm_loss_ms", "12000"}}),
    accepted("comm_loss_is_three_timeouts",
             config(R"(, "timeout_ms": 4000)", R"(, "poll_ms": 1000)"),
             {{"devices[0].comm_loss_ms", "12000"}}),
    accepted("comm_loss_is_at_least_10_s", config(R"(, "timeout_ms": 250)", R"(, "poll_ms": 250)"),
             {{"devices[0].comm_loss_ms", "10000"}}),
    accepted("comm_loss_given", device_with(R"(, "poll_ms": 2000, "comm_loss_ms": 3500)"),
             {{"devices[0].comm_loss_ms", "3500"}}),
    accepted("comm_loss_given_at_three_timeouts",
             config(R"(, "timeout_ms": 250)", R"(, "poll_ms": 5000, "comm_loss_ms": 750)"),
             {{"devices[0].comm_loss_ms", "750"}}),
    accepted("comm_loss_of_largest_exact_poll", device_with(R"(, "poll_ms": 1431655765)"),
             {{"devices[0].comm_loss_ms", "4294967295"}}),
    accepted("comm_loss_of_huge_poll_saturates", device_with(R"(, "poll_ms": 1431655766)"),
             {{"devices[0].comm_loss_ms", "4294967295"}}),
    accepted("comm_loss_of_largest_poll_saturates", device_with(R"(, "poll_ms": 4294967295)"),
             {{"devices[0].poll_ms", "4294967295"}, {"devices[0].comm_loss_ms", "4294967295"}}),
    accepted("address_1_joins_settings",
             device_with(R"(, "address": 1, "settings": {"appSetting": {"b_mode": "1"}})"),
             {{"devices[0].settings", R"({"address":1,"appSetting":{"b_mode":"1"}})"}}),
    accepted("address_and_settings_address_agree",
             device_with(R"(, "address": 247, "settings": {"address": 247})"),
             {{"devices[0].settings", R"({"address":247})"}}),
    accepted("thresholds_and_show",
             device_with(R"(, "thresholds": {"volt": {"low": 23, "high": 29.5}, )"
                         R"("amps": {"low": -4, "high": -4}}, "show": ["rpm", "amps", "volt"])"),
             {{"devices[0].thresholds", "amps=-4..-4,volt=23..29.5"},
              {"devices[0].show", "rpm,amps,volt"}}),
    accepted("several_lines_and_devices",
             R"({"database": "x.db", "lines": [{"name": "a", "port": "p1"}, {"name": "b", )"
             R"("port": "p2", "timeout_ms": 50}], "devices": [{"name": "d1", "line": "b", )"
             R"("plugin": "p.so", "data_id": 0}, {"name": "d2", "line": "a", "plugin": "q.so", )"
             R"("data_id": 9, "poll_ms": 10}]})",
             {{"lines", "2"},
              {"lines[0].port", "@/p1"},
              {"lines[1].name", "b"},
              {"lines[1].timeout_ms", "50"},
              {"devices", "2"},
              {"devices[0].line", "b"},
              {"devices[0].data_id", "0"},
              {"devices[1].plugin", "@/q.so"},
              {"devices[1].comm_loss_ms", "10000"}}),  // at least 10 s
};

// Owns one fresh folder for the length of a test and removes it with all its content at the end,
// also when an ASSERT leaves the test early or an exception passes through. Every test makes its
// own, so the fixed name host.json cannot clash between tests running at the same time.
class TempDir {
public:
    // Named as the host finds it after links, for the messages naming where a port leads.
    TempDir() {
        // mkdtemp replaces the six X characters in place with ones that make the name unique, so
        // the name is built in a string that can be written to. The X characters have to stay at
        // the end.
        std::string name = (fs::temp_directory_path() / "host_config_XXXXXX").string();
        // Throwing from the constructor stops the test before it writes anywhere. The destructor
        // does not run for an object that was never completed, so nothing is removed either.
        if (mkdtemp(name.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
        // Has to come after mkdtemp, as canonical() fails on a path that does not exist. If the
        // temporary folder is itself reached through a link, the name made above and the one with
        // links resolved differ, and the exact comparison of "both lead to" messages would fail.
        path_ = fs::canonical(name);
    }
    // remove_all deletes a link itself and not what it points to, so cases with links need no
    // clean-up of their own.
    ~TempDir() {
        // The overload with an error code reports a failure instead of throwing it. An exception
        // leaving a destructor would end the whole test program, and a folder left behind does not
        // make a test's result wrong.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // folder while the other still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Returns the full path, ready for load_config. Writing to a name a second time replaces the
    // old content, which the password and token tests use to change a file between two loads.
    std::string write(const std::string& name, const std::string& text) const {
        const std::string file = (path_ / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before its path is returned. Binary mode keeps line ends as given,
        // which matters where an error names a line and column. An empty text still creates the
        // file.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    // Only puts the name together; nothing is created or looked up. With an empty name it gives
    // the folder followed by a separator.
    std::string path(const std::string& name) const { return (path_ / name).string(); }
    // `text` with each "@/" made this folder.
    std::string expand(std::string text) const {
        // Comes with its trailing separator, so it can take the place of both characters of "@/":
        // with a folder /tmp/x, "@/pw" becomes "/tmp/x/pw".
        const std::string folder = path("");
        // The search goes on behind the folder just inserted, not from the start, so the inserted
        // text is never searched again and the loop ends. A message may hold several, as the one
        // for two lines joined through a link does with three.
        for (auto at = text.find("@/"); at != std::string::npos; at = text.find("@/", at))
            text.replace(at, 2, folder), at += folder.size();
        return text;
    }

private:
    fs::path path_;
};

// Has no state of its own; it just ties the Case parameter to the test below. The folder is made
// inside the test body.
class ConfigCase : public testing::TestWithParam<Case> {};

// Lays out the folder, writes the configuration and then takes one of two ways: a case with an
// error has to make load_config throw exactly that, any other has to load and match its listed
// values. An exception of another type than ConfigError is not caught here, and GoogleTest reports
// it as a failure of that case.
TEST_P(ConfigCase, IsRefusedWithItsPlaceOrReadAsWritten) {
    const Case& c = GetParam();
    TempDir dir;
    // These have to exist before load_config runs, since finding that two ports lead to one device
    // means following the link. In the link case an empty file ttyUSB0 stands in for the serial
    // device and usb-genset points to it. The target is relative, so it is looked up in the link's
    // own folder.
    for (const auto& [name, target] : c.files) {
        if (target.empty())
            dir.write(name, "");
        else
            fs::create_symlink(target, dir.path(name));
    }
    // The name matters to the table: some TLS cases give "host.json" as their "ca_file", because
    // the configuration itself is a file sure to exist and be readable. Renaming it here would
    // turn those into cases of a missing CA file.
    const std::string path = dir.write("host.json", c.text);
    if (!c.error.empty()) {
        try {
            load_config(path);
            // Reached only if load_config returned. It records the failure without throwing, so
            // the catch below does not take it for the expected error.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // Compares the whole message, from the file's path to the last character. For
            // "mqtt_site_missing" that is the path, ": " and then mqtt: missing "site".
            EXPECT_EQ(std::string(e.what()), path + ": " + dir.expand(c.error));
        }
        // Without this the refused text would be loaded a second time below and its exception
        // would fail the case.
        return;
    }
    // The loaded configuration lives just until flatten() returns; the map keeps its own copies of
    // the texts. If a text that should be valid is refused, the exception leaves the test here and
    // its message shows why.
    const std::map<std::string, std::string> values = flatten(load_config(path));
    for (const auto& [where, written] : c.values) {
        const auto found = values.find(where);
        // Stops the case when flatten() has no such place, because of a misspelt name or a section
        // that was not read. Going on would dereference the end iterator in the next check.
        ASSERT_NE(found, values.end()) << where;
        // Does not stop at a difference, so one run shows all the wrong values of a case, each
        // with its place.
        EXPECT_EQ(found->second, dir.expand(written)) << where;
    }
}

// Under HostConfig, so that ctest -R HostConfig runs the table too.
INSTANTIATE_TEST_SUITE_P(HostConfig, ConfigCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                             // Uses the case's name in place of a running number, so a test is
                             // called
                             // HostConfig/ConfigCase.IsRefusedWithItsPlaceOrReadAsWritten/mqtt_port_0
                             // and keeps that name when cases are added above it.
                             return std::string(p.param.name);
                         });

// The password is read at start and never quoted, not even when it is refused.
TEST(HostConfig, ThePasswordIsReadFromItsFileBesideTheConfiguration) {
    TempDir dir;
    // Ends in a newline, as a file saved by an editor or written by echo does. The line end must
    // not become part of the password.
    dir.write("secret", "s3cr3t-value\n");
    const std::string path = dir.write(
        "host.json",
        mqtt_with(R"("host": "b", "site": "s", "username": "u", "password_file": "secret")"));
    const HostConfig config = load_config(path);
    // The section is optional; this stops the test before the next line would read a value that is
    // not there.
    ASSERT_TRUE(config.mqtt);
    EXPECT_EQ(config.mqtt->password, "s3cr3t-value") << "without its line end";
    // Only the password file changes. The configuration names it and does not hold its content, so
    // loading the same path again has to read the file anew and notice that it is now empty.
    dir.write("secret", "");
    try {
        load_config(path);
        ADD_FAILURE() << "an empty password file was accepted";
    } catch (const ConfigError& e) {
        // Looks for the password file's full path and the reason, not for the whole message, so
        // the words before the path may change without failing this test.
        EXPECT_NE(std::string(e.what()).find(dir.path("secret") + " is empty"), std::string::npos)
            << e.what();
    }
}

// The page's token travels in its address too (?token=), so only characters
// an address keeps as they are may be in it; it is never quoted.
TEST(HostConfig, TheStatusPageTokenIsReadFromItsFileAndFitsAnAddress) {
    TempDir dir;
    // The token file does not exist yet at this point. That is fine, because it is looked for when
    // load_config runs, and the next line writes it first.
    const std::string path = dir.write("host.json", http_with(R"("token_file": "page.token")"));
    // Holds a capital, small letters, digits and each of '-', '.', '_' and '~', the characters
    // that a web address carries without escaping. The newline at the end has to be dropped, as
    // with the password.
    dir.write("page.token", "Zq9-x.Y_7~w\n");
    const HostConfig config = load_config(path);
    ASSERT_TRUE(config.http);
    EXPECT_EQ(config.http->token, "Zq9-x.Y_7~w") << "without its line end";
    // Each of these would arrive changed or cut if put into a query as it is: '+' is commonly read
    // as a space, a space is not allowed, "50%25" decodes to "50%", and '&' starts the next
    // parameter. The last one is an empty file.
    for (const char* token : {"abc+def", "a b", "50%25", "a&b=c", ""}) {
        // Adds the token to any failure reported in this round of the loop; the checks themselves
        // would not tell which one was being tried.
        SCOPED_TRACE(token);
        dir.write("page.token", token);
        try {
            load_config(path);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            const std::string why = e.what();
            // Asks only that the error names the http section, and leaves the rest of the wording
            // open.
            EXPECT_NE(why.find("http: "), std::string::npos) << why;
            // An empty text is found at position 0 of any message, so the check below could never
            // pass for the empty token.
            if (*token != '\0') {
                // Searches the whole message, the path included. Wording that happens to contain
                // one of the tokens would fail as well: "a blank" holds "a b".
                EXPECT_EQ(why.find(token), std::string::npos) << why;
            }
        }
    }
}

TEST(HostConfig, AFileThatCannotBeReadIsNamed) {
    TempDir dir;
    // The folder is there but the file is never written, so just the last part of the path is
    // missing.
    const std::string path = dir.path("absent.json");
    try {
        load_config(path);
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        // No place in the file follows the path, as there is no content to point into. The path
        // has to come back just as it was passed in.
        EXPECT_EQ(std::string(e.what()), path + ": cannot be read");
    }
}

// A folder opens like a file but reads as nothing: said so, not as bad JSON.
TEST(HostConfig, AFolderGivenAsTheFileIsNamed) {
    TempDir dir;
    // Ends in a separator because of the empty name, and the expected message repeats it in that
    // form.
    const std::string path = dir.path("");
    try {
        load_config(path);
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        // Compared in full, so the plain "cannot be read" of an absent file would not be enough
        // here: the reason has to be there too.
        EXPECT_EQ(std::string(e.what()), path + ": cannot be read: it is a folder");
    }
}

}  // namespace
}  // namespace monitor
