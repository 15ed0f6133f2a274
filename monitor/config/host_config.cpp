#include "monitor/config/host_config.h"

#include "monitor/base/nearest_key.h"

#include <json/reader.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "monitor/base/line_port.h"

namespace monitor {
namespace {

// The shortest default communication-loss window.
constexpr unsigned long long kCommLossFloorMs = 10000;

// Names people give a key that this file calls otherwise, by the section
// (as Reader::closed is told it) they are found in. Spelling slips are
// left to nearest_key(); these are other words, so the hint may say why.
struct OtherName {
    const char* section;
    const char* given;
    const char* meant;
    const char* why;  // nullptr: the name alone says it
};
constexpr OtherName kOtherNames[] = {
    {"http", "token", "token_file", "the token is read from a file"},
    {"http", "host", "listen", "the address the page listens on"},
    {"mqtt", "password", "password_file", "the password is read from a file"},
    {"mqtt", "user", "username", nullptr},
    {"devices[]", "slave", "address", "the slave address, 1 to 247"},
    {"devices[]", "unit_id", "address", "the slave address, 1 to 247"},
    {"thresholds", "min", "low", "a threshold is \"low\" and \"high\""},
    {"thresholds", "max", "high", "a threshold is \"low\" and \"high\""},
};

// " (did you mean …?)" for an unknown key, or nothing when no known key is near.
std::string hint(const char* section, const std::string& key,
                 std::initializer_list<const char*> known) {
    const auto is_known = [&](const char* name) {
        return std::any_of(known.begin(), known.end(),
                           [&](const char* k) { return std::strcmp(k, name) == 0; });
    };
    for (const OtherName& other : kOtherNames) {
        if (std::strcmp(other.section, section) == 0 && key == other.given && is_known(other.meant))
            return std::string(" (did you mean \"") + other.meant + "\"?" +
                   (other.why ? std::string(" ") + other.why : std::string()) + ")";
    }
    return did_you_mean(key, std::vector<std::string>(known.begin(), known.end()));
}

// The values a whole number may take; a refusal states them.
struct Range {
    unsigned low;
    unsigned high;
};
constexpr unsigned kMaxWhole = std::numeric_limits<unsigned>::max();
constexpr Range kAnyWhole{0, kMaxWhole};
constexpr Range kAbove0{1, kMaxWhole};
constexpr Range kSlaveAddress{1, 247};
// A device given no address is at the one SPModbus starts with.
constexpr unsigned kDefaultSlaveAddress = 1;

std::string whole_number(Range range) {
    return "a whole number from " + std::to_string(range.low) + " to " + std::to_string(range.high);
}

// Relative paths in the file are taken from the file's own folder, so a
// configuration works whatever the working directory.
std::string beside(const std::string& config_path, const std::string& path) {
    if (path.empty() || path.front() == '/' || path == ":memory:") return path;
    const auto slash = config_path.rfind('/');
    if (slash == std::string::npos) return "./" + path;
    return config_path.substr(0, slash + 1) + path;
}

class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw ConfigError(path_ + ": " + where + ": " + what);
    }

    const Json::Value& member(const Json::Value& object, const std::string& where,
                              const char* name) const {
        if (!object.isMember(name)) fail(where, std::string("missing \"") + name + "\"");
        return object[name];
    }

    std::string text(const Json::Value& object, const std::string& where, const char* name) const {
        const Json::Value& v = member(object, where, name);
        if (!v.isString() || v.asString().empty())
            fail(where, quoted(name) + " must be a non-empty text");
        return v.asString();
    }

    // A value of another type and one out of range get the same message: the range.
    unsigned whole(const Json::Value& object, const std::string& where, const char* name,
                   Range range = kAnyWhole) const {
        const Json::Value& v = member(object, where, name);
        if (!v.isUInt() || v.asUInt() < range.low || v.asUInt() > range.high)
            fail(where, quoted(name) + " must be " + whole_number(range));
        return v.asUInt();
    }

    unsigned optional_whole(const Json::Value& object, const std::string& where, const char* name,
                            unsigned fallback, Range range = kAnyWhole) const {
        return object.isMember(name) ? whole(object, where, name, range) : fallback;
    }

    unsigned positive(const Json::Value& object, const std::string& where, const char* name,
                      unsigned fallback) const {
        return optional_whole(object, where, name, fallback, kAbove0);
    }

    bool flag(const Json::Value& object, const std::string& where, const char* name,
              bool fallback) const {
        if (!object.isMember(name)) return fallback;
        const Json::Value& v = object[name];
        if (!v.isBool()) fail(where, quoted(name) + " must be true or false");
        return v.asBool();
    }

    std::string optional_text(const Json::Value& object, const std::string& where,
                              const char* name) const {
        return object.isMember(name) ? text(object, where, name) : std::string();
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

    // An object whose keys must all be known; a misspelt one would otherwise
    // fall back to a default in silence. `section` names the kind of object
    // for kOtherNames, whatever its place (`where`) in the file.
    void closed(const Json::Value& object, const std::string& where, const char* section,
                std::initializer_list<const char*> known) const {
        for (const std::string& key : object.getMemberNames()) {
            if (std::find(known.begin(), known.end(), key) != known.end()) continue;
            fail(where, "unknown key \"" + key + "\"" + hint(section, key, known));
        }
    }

    static std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

StorageConfig read_storage(const Reader& r, const Json::Value& v) {
    const std::string where = "storage";
    if (!v.isObject()) r.fail(where, "not an object");
    r.closed(v, where, "storage", {"commit_interval_ms", "retention_days", "max_mb", "queue_rounds"});
    StorageConfig s;
    s.commit_interval_ms = r.optional_whole(v, where, "commit_interval_ms", s.commit_interval_ms);
    if (v.isMember("retention_days")) {
        const Json::Value& days = v["retention_days"];
        if (!days.isNumeric() || !(days.asDouble() >= 0))
            r.fail(where, "\"retention_days\" must be a number, 0 or more");
        s.retention_days = days.asDouble();
    }
    s.max_mb = r.optional_whole(v, where, "max_mb", s.max_mb);
    s.queue_rounds = r.positive(v, where, "queue_rounds", s.queue_rounds);
    return s;
}

// A secret (a password, an access token) from the file `name` names. It stays
// in memory only: no message ever quotes the file's content.
std::string read_secret(const Reader& r, const Json::Value& v, const std::string& where,
                        const char* name) {
    const std::string path = beside(r.path(), r.text(v, where, name));
    std::ifstream in(path, std::ios::binary);
    if (!in) r.fail(where, std::string(name) + " " + path + " cannot be read");
    std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (secret.empty()) r.fail(where, std::string(name) + " " + path + " is empty");
    return secret;
}

TlsConfig read_tls(const Reader& r, const Json::Value& v) {
    const std::string where = "mqtt.tls";
    if (!v.isObject()) r.fail(where, "not an object");
    r.closed(v, where, "mqtt.tls", {"ca_file", "cert_file", "key_file", "insecure"});
    TlsConfig tls;
    tls.ca_file = beside(r.path(), r.text(v, where, "ca_file"));
    tls.cert_file = beside(r.path(), r.optional_text(v, where, "cert_file"));
    tls.key_file = beside(r.path(), r.optional_text(v, where, "key_file"));
    if (tls.cert_file.empty() != tls.key_file.empty())
        r.fail(where, "\"cert_file\" and \"key_file\" go together");
    // Checked at start, so a path mistyped stops the host here instead of
    // every connection failing later.
    for (const auto& [key, file] :
         {std::pair<const char*, const std::string*>{"ca_file", &tls.ca_file},
          {"cert_file", &tls.cert_file},
          {"key_file", &tls.key_file}}) {
        if (file->empty()) continue;
        std::ifstream in(*file, std::ios::binary);
        std::error_code ignored;
        if (!in || std::filesystem::is_directory(*file, ignored))
            r.fail(where, std::string(key) + " " + *file + " cannot be read");
        if (in.peek() == std::ifstream::traits_type::eof())
            r.fail(where, std::string(key) + " " + *file + " is empty");
    }
    tls.insecure = r.flag(v, where, "insecure", tls.insecure);
    return tls;
}

// "discovery": true for Home Assistant's default prefix, a text for another
// prefix, false or absent for none. The site becomes a topic level Home
// Assistant reads as an id, which takes fewer characters than MQTT.
std::string read_discovery(const Reader& r, const Json::Value& v, const std::string& where,
                           const std::string& site) {
    if (!v.isMember("discovery")) return {};
    const Json::Value& d = v["discovery"];
    std::string prefix;
    if (d.isBool()) {
        prefix = d.asBool() ? "homeassistant" : "";
    } else if (d.isString() && !d.asString().empty() &&
               d.asString().find_first_of("/+#") == std::string::npos) {
        prefix = d.asString();
    } else {
        r.fail(where, "\"discovery\" must be true, false or a prefix without '/', '+' or '#'");
    }
    const bool id_like = std::all_of(site.begin(), site.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
    if (!prefix.empty() && !id_like)
        r.fail(where, "with \"discovery\", \"site\" may hold only letters, digits, '-' and '_'");
    return prefix;
}

MqttConfig read_mqtt(const Reader& r, const Json::Value& v) {
    const std::string where = "mqtt";
    if (!v.isObject()) r.fail(where, "not an object");
    r.closed(v, where, "mqtt",
             {"host", "port", "client_id", "site", "topic_prefix", "keepalive_s", "username",
              "password_file", "tls", "reconnect_min_ms", "reconnect_max_ms", "outbox_limit",
              "log_messages", "show_values", "discovery"});
    MqttConfig m;
    m.host = r.text(v, where, "host");
    m.port = r.optional_whole(v, where, "port", m.port, {1, 65535});
    m.site = r.text(v, where, "site");
    // A topic level must not hold the separators or wildcards.
    for (const auto& [name, value] : {std::pair<const char*, std::string*>{"site", &m.site},
                                      {"topic_prefix", &m.topic_prefix}}) {
        if (v.isMember(name)) *value = r.text(v, where, name);
        if (value->find_first_of("/+#") != std::string::npos)
            r.fail(where, Reader::quoted(name) + " must not hold '/', '+' or '#'");
    }
    m.client_id = v.isMember("client_id") ? r.text(v, where, "client_id") : "smd-host-" + m.site;
    m.keepalive_s = r.optional_whole(v, where, "keepalive_s", m.keepalive_s, {5, 65535});
    m.username = r.optional_text(v, where, "username");
    if (v.isMember("password_file")) {
        if (m.username.empty()) r.fail(where, "\"password_file\" needs a \"username\"");
        m.password = read_secret(r, v, where, "password_file");
    }
    if (v.isMember("tls")) m.tls = read_tls(r, v["tls"]);
    m.reconnect_min_ms = r.positive(v, where, "reconnect_min_ms", m.reconnect_min_ms);
    m.reconnect_max_ms = r.positive(v, where, "reconnect_max_ms", m.reconnect_max_ms);
    if (m.reconnect_max_ms < m.reconnect_min_ms)
        r.fail(where, "\"reconnect_max_ms\" is below \"reconnect_min_ms\"");
    m.outbox_limit = r.positive(v, where, "outbox_limit", m.outbox_limit);
    // "show_values" is the key's older name, kept so existing files still load.
    if (v.isMember("log_messages") && v.isMember("show_values"))
        r.fail(where, "\"show_values\" is the older name of \"log_messages\": give one of them");
    m.log_messages = r.flag(v, where, "show_values", m.log_messages);
    m.log_messages = r.flag(v, where, "log_messages", m.log_messages);
    m.discovery_prefix = read_discovery(r, v, where, m.site);
    return m;
}

// The status page: loopback unless told otherwise.
HttpConfig read_http(const Reader& r, const Json::Value& v) {
    const std::string where = "http";
    if (!v.isObject()) r.fail(where, "not an object");
    r.closed(v, where, "http", {"listen", "port", "token_file", "allowed_hosts"});
    HttpConfig h;
    if (v.isMember("listen")) h.listen = r.text(v, where, "listen");
    boost::system::error_code bad;
    boost::asio::ip::make_address(h.listen, bad);
    if (bad) r.fail(where, "\"listen\" " + h.listen + " is not an IP address");
    h.port = r.optional_whole(v, where, "port", h.port, {0, 65535});
    if (v.isMember("allowed_hosts")) {
        for (const Json::Value& name : r.list(v, where, "allowed_hosts")) {
            if (!name.isString()) r.fail(where, "\"allowed_hosts\" must hold texts");
            // A DNS name as a browser sends it in Host, without a port; the
            // page's refusals list these names, so nothing in them needs escaping.
            const std::string text = name.asString();
            const bool dns_name = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
            });
            if (!dns_name)
                r.fail(where, "\"allowed_hosts\": \"" + text +
                                  "\" is not a host name (letters, digits, - and ., no port)");
            h.allowed_hosts.push_back(name.asString());
        }
    }
    if (v.isMember("token_file")) {
        h.token = read_secret(r, v, where, "token_file");
        // It travels in a page address too, where '+', '&' or '%' would change it.
        const bool plain = std::all_of(h.token.begin(), h.token.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' ||
                   c == '_' || c == '~';
        });
        if (!plain)
            r.fail(where, "the token in token_file may hold only letters, digits and - . _ ~");
    }
    return h;
}

// The forms a line's port may take, said whenever one is refused.
constexpr const char* kPortForms =
    "expected a serial device path like /dev/ttyS1, tcp://HOST:PORT or "
    "modbus-tcp://HOST[:PORT]";

// "udp" for "udp://…": the scheme a port starts with (RFC 3986's letters), if any.
std::optional<std::string> scheme_of(const std::string& port) {
    const auto end = port.find("://");
    if (end == std::string::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(port[0])))
        return std::nullopt;
    for (std::size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(port[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return port.substr(0, end);
}

// A serial device path (relative: from the configuration's folder) or a
// gateway. Another scheme is refused, never taken for a file name.
std::string read_port(const Reader& r, const Json::Value& v, const std::string& where) {
    const std::string port = r.text(v, where, "port");
    const std::string shown = "\"port\" \"" + port + "\" ";
    if (port_kind(port) != PortKind::Serial) {
        std::string why;
        if (!tcp_address(port, why)) r.fail(where, shown + why);
        return port;
    }
    if (const auto scheme = scheme_of(port))
        r.fail(where, shown + "has an unknown scheme \"" + *scheme + "://\": " + kPortForms);
    return beside(r.path(), port);
}

// What a port leads to, to tell two lines on one port: a serial device by the
// file it is after links are followed (by its spelling while it does not
// exist), a gateway by its host, in any case, and its port number: one
// gateway port speaks one framing, so its scheme does not tell two apart.
std::string port_identity(const std::string& port) {
    const PortKind kind = port_kind(port);
    if (kind != PortKind::Serial) {
        std::string why;
        const std::optional<TcpAddress> gateway = tcp_address(port, why);  // read_port checked it
        std::string host = gateway->host;
        std::transform(host.begin(), host.end(), host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return host + ":" + std::to_string(gateway->port);
    }
    std::error_code absent;
    const std::filesystem::path real = std::filesystem::canonical(port, absent);
    return absent ? std::filesystem::path(port).lexically_normal().string() : real.string();
}

LineConfig read_line(const Reader& r, const Json::Value& v, const std::string& where) {
    if (!v.isObject()) r.fail(where, "not an object");
    r.closed(v, where, "lines[]",
             {"name", "port", "timeout_ms", "reconnect_min_ms", "reconnect_max_ms",
              "connect_timeout_ms"});
    LineConfig line;
    line.name = r.text(v, where, "name");
    line.port = read_port(r, v, where);
    line.timeout_ms = r.positive(v, where, "timeout_ms", line.timeout_ms);
    line.reconnect_min_ms = r.positive(v, where, "reconnect_min_ms", line.reconnect_min_ms);
    line.reconnect_max_ms = r.positive(v, where, "reconnect_max_ms", line.reconnect_max_ms);
    if (line.reconnect_max_ms < line.reconnect_min_ms)
        r.fail(where, "\"reconnect_max_ms\" is below \"reconnect_min_ms\"");
    line.connect_timeout_ms = r.positive(v, where, "connect_timeout_ms", line.connect_timeout_ms);
    return line;
}

std::map<std::string, Threshold> read_thresholds(const Reader& r, const Json::Value& v,
                                                 const std::string& where) {
    std::map<std::string, Threshold> out;
    if (!v.isObject()) r.fail(where, "\"thresholds\" is not an object");
    for (const std::string& key : v.getMemberNames()) {
        const std::string at = where + ": thresholds." + key;
        const Json::Value& t = v[key];
        if (!t.isObject()) r.fail(at, "not an object");
        r.closed(t, at, "thresholds", {"low", "high"});
        const double low = r.number(t, at, "low");
        const double high = r.number(t, at, "high");
        if (low > high) r.fail(at, "\"low\" is above \"high\"");
        out.emplace(key, Threshold{low, high});
    }
    return out;
}

DeviceConfig read_device(const Reader& r, const Json::Value& v, const std::string& where) {
    if (!v.isObject()) r.fail(where, "not an object");
    r.closed(v, where, "devices[]",
             {"name", "line", "plugin", "data_id", "address", "poll_ms", "comm_loss_ms", "settings",
              "thresholds", "show", "units"});
    DeviceConfig d;
    d.name = r.text(v, where, "name");
    d.line = r.text(v, where, "line");
    d.plugin = beside(r.path(), r.text(v, where, "plugin"));
    d.data_id = r.whole(v, where, "data_id");
    d.poll_ms = r.positive(v, where, "poll_ms", d.poll_ms);
    d.comm_loss_ms = r.positive(v, where, "comm_loss_ms", 0);  // 0: from the line, below
    d.settings = v.isMember("settings") ? v["settings"] : Json::Value(Json::objectValue);
    if (!d.settings.isObject()) r.fail(where, "\"settings\" is not an object");
    // The plug-in reads the rest of its settings itself; the slave address
    // is the host's to check, before any line opens.
    if (d.settings.isMember("address")) {
        const Json::Value& a = d.settings["address"];
        if (!a.isUInt() || a.asUInt() < kSlaveAddress.low || a.asUInt() > kSlaveAddress.high)
            r.fail(where, "\"settings.address\" must be " + whole_number(kSlaveAddress));
    }
    if (v.isMember("address")) {
        const unsigned address = r.whole(v, where, "address", kSlaveAddress);
        if (d.settings.isMember("address") && d.settings["address"].asUInt() != address)
            r.fail(where, "\"address\" " + std::to_string(address) + " and \"settings.address\" " +
                              std::to_string(d.settings["address"].asUInt()) +
                              " differ: give the address once");
        d.settings["address"] = address;
    }
    if (v.isMember("thresholds")) d.thresholds = read_thresholds(r, v["thresholds"], where);
    const Json::Value& show = v.isMember("show") ? v["show"] : Json::Value(Json::arrayValue);
    if (!show.isArray()) r.fail(where, "\"show\" is not an array");
    for (const Json::Value& key : show) {
        if (!key.isString()) r.fail(where, "\"show\" holds a value that is not a text");
        d.show.push_back(key.asString());
    }
    if (v.isMember("units")) {
        const Json::Value& units = v["units"];
        if (!units.isObject()) r.fail(where, "\"units\" is not an object");
        for (const std::string& key : units.getMemberNames()) {
            if (!units[key].isString()) r.fail(where, "\"units." + key + "\" is not a text");
            d.units[key] = units[key].asString();
        }
    }
    return d;
}

// Levels of values within values, the top object at level 1 (a number in
// the 100th object would be at 101): far more than a configuration needs,
// few enough for any stack.
constexpr unsigned kDepthLimit = 100;

Json::Value parse(const std::string& path) {
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored))
        throw ConfigError(path + ": cannot be read: it is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path + ": cannot be read");
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;  // text after the document: a paste gone wrong
    builder["stackLimit"] = kDepthLimit;
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = Json::parseFromStream(builder, in, &root, &errors);
    } catch (const Json::Exception& e) {
        // jsoncpp throws, not reports, past its stack limit.
        if (std::string(e.what()).find("stackLimit") == std::string::npos)
            throw ConfigError(path + ": not valid JSON: " + e.what());
        throw ConfigError(path + ": not valid JSON: nested more than " +
                          std::to_string(kDepthLimit) + " levels deep");
    }
    if (!parsed) {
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

// Two devices at one address on a line would both take the replies to each
// one's requests.
void refuse_shared_addresses(const Reader& r, const std::vector<DeviceConfig>& devices) {
    std::map<std::pair<std::string, unsigned>, const DeviceConfig*> taken;  // by line and address
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceConfig& d = devices[i];
        const bool given = d.settings.isMember("address");
        const unsigned address = given ? d.settings["address"].asUInt() : kDefaultSlaveAddress;
        const auto [holder, fresh] = taken.emplace(std::make_pair(d.line, address), &d);
        if (fresh) continue;
        r.fail("devices[" + std::to_string(i) + "]",
               "address " + std::to_string(address) + (given ? "" : " (the default)") +
                   " on line \"" + d.line + "\" is taken by device \"" + holder->second->name +
                   "\"");
    }
}

}  // namespace

HostConfig load_config(const std::string& path) {
    const Json::Value root = parse(path);
    const Reader r(path);
    if (!root.isObject()) r.fail("top level", "not an object");
    r.closed(root, "top level", "top level",
             {"database", "storage", "mqtt", "http", "lines", "devices"});

    HostConfig config;
    config.database = beside(path, r.text(root, "top level", "database"));
    if (config.database == ":memory:")
        r.fail("top level", "\"database\" \":memory:\" keeps nothing: give a file");
    if (root.isMember("storage")) config.storage = read_storage(r, root["storage"]);
    if (root.isMember("mqtt")) config.mqtt = read_mqtt(r, root["mqtt"]);
    if (root.isMember("http")) config.http = read_http(r, root["http"]);

    const Json::Value& lines = r.list(root, "top level", "lines");
    std::set<std::string> line_names;
    std::map<std::string, const LineConfig*> port_users;  // by port_identity
    config.lines.reserve(lines.size());
    for (Json::ArrayIndex i = 0; i < lines.size(); ++i) {
        const std::string where = "lines[" + std::to_string(i) + "]";
        config.lines.push_back(read_line(r, lines[i], where));
        const LineConfig& line = config.lines.back();
        if (!line_names.insert(line.name).second) r.fail(where, "name used twice");
        // Two lines on one port would take each other's replies.
        const std::string identity = port_identity(line.port);
        const auto [user, fresh] = port_users.emplace(identity, &line);
        if (fresh) continue;
        const LineConfig& other = *user->second;
        if (other.port == line.port)
            r.fail(where, "\"port\" \"" + line.port + "\" is already the port of line \"" +
                              other.name + "\"");
        r.fail(where, "\"port\" \"" + line.port + "\" and line \"" + other.name + "\"'s \"" +
                          other.port + "\" both lead to " + identity);
    }

    const Json::Value& devices = r.list(root, "top level", "devices");
    if (devices.empty()) r.fail("devices", "no device configured");
    std::set<std::string> device_names;
    std::set<unsigned> data_ids;  // the cache and the history are keyed by it
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        DeviceConfig d = read_device(r, devices[i], where);
        const auto line = std::find_if(config.lines.begin(), config.lines.end(),
                                       [&](const LineConfig& l) { return l.name == d.line; });
        if (line == config.lines.end()) r.fail(where, "line \"" + d.line + "\" is not configured");
        // Three polls, but never less than three reply timeouts (a round on a
        // slow line may take longer than a short poll interval) nor 10 s (a
        // noisy line may break a few rounds in a row). A window given below
        // three reply timeouts would count a device lost while a neighbour's
        // rounds time out.
        const unsigned long long timeouts_floor = 3ULL * line->timeout_ms;
        if (d.comm_loss_ms == 0) {
            d.comm_loss_ms = static_cast<unsigned>(std::min(
                std::max({3ULL * d.poll_ms, timeouts_floor, kCommLossFloorMs}), 0xFFFFFFFFULL));
        } else if (d.comm_loss_ms < timeouts_floor) {
            r.fail(where, "\"comm_loss_ms\" " + std::to_string(d.comm_loss_ms) +
                              " is below three reply timeouts of line \"" + line->name +
                              "\": give at least " + std::to_string(timeouts_floor));
        }
        if (!device_names.insert(d.name).second) r.fail(where, "name used twice");
        if (!data_ids.insert(d.data_id).second) r.fail(where, "data_id used twice");
        config.devices.push_back(std::move(d));
    }
    refuse_shared_addresses(r, config.devices);
    return config;
}

}  // namespace monitor
