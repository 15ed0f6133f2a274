// The host's configuration reader with any text as the file: load_config()
// itself, as the host calls it at start, on a file in a folder of the
// target's own that also holds the files a configuration may name (a secret,
// a CA file, an empty file, a folder). A refusal must be a ConfigError that
// names the file; anything else thrown, or a crash, is a finding. A file
// accepted keeps the promises the rest of the host relies on.
//
// Input: the whole input is the file's text.
#include <json/reader.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "fuzz/require.h"
#include "monitor/config/host_config.h"

namespace {

std::string folder;  // the target's own, made once
std::string config_path;

void write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    require(f != nullptr, "the target's folder is writable");
    require(std::fwrite(text.data(), 1, text.size(), f) == text.size(), "the file is written");
    require(std::fclose(f) == 0, "the file is written");
}

// A file key naming something outside the target's folder could name a
// device that reads for ever (/dev/zero, a terminal): not the reader's
// fault, so such inputs are left out.
bool names_outside_file(const Json::Value& v) {
    if (v.isObject()) {
        for (const std::string& key : v.getMemberNames()) {
            const Json::Value& member = v[key];
            const bool file_key = key.size() > 5 && key.compare(key.size() - 5, 5, "_file") == 0;
            if (file_key && member.isString()) {
                const std::string path = member.asString();
                if (path.find("..") != std::string::npos || (!path.empty() && path[0] == '/'))
                    return true;
            }
            if (names_outside_file(member)) return true;
        }
    } else if (v.isArray()) {
        for (const Json::Value& element : v) {
            if (names_outside_file(element)) return true;
        }
    }
    return false;
}

bool leaves_the_folder(const std::string& text) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        // Looser than the host's reader: what this refuses, the host refuses too.
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
    } catch (const Json::Exception&) {
        return false;
    }
    return names_outside_file(root);
}

bool absolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

void check_accepted(const monitor::HostConfig& c) {
    require(absolute(c.database), "the database is taken from the file's folder");
    require(!c.devices.empty(), "at least one device");
    std::set<std::string> line_names;
    for (const monitor::LineConfig& l : c.lines) {
        require(line_names.insert(l.name).second, "line names are unique");
        require(l.port.rfind("tcp://", 0) == 0 || absolute(l.port),
                "a port is a gateway or a path from the file's folder");
        require(l.timeout_ms > 0 && l.connect_timeout_ms > 0, "waits are positive");
        require(l.reconnect_min_ms > 0 && l.reconnect_min_ms <= l.reconnect_max_ms,
                "the line's reconnect delay grows from min to max");
    }
    std::set<std::string> device_names;
    std::set<unsigned> data_ids;
    for (const monitor::DeviceConfig& d : c.devices) {
        require(device_names.insert(d.name).second, "device names are unique");
        require(data_ids.insert(d.data_id).second, "data ids are unique");
        const auto line = std::find_if(c.lines.begin(), c.lines.end(),
                                       [&](const monitor::LineConfig& l) { return l.name == d.line; });
        require(line != c.lines.end(), "a device's line is configured");
        require(static_cast<unsigned long long>(d.comm_loss_ms) >=
                    std::min(3ULL * line->timeout_ms, 0xFFFFFFFFULL),
                "the loss window is at least three reply timeouts");
        require(d.poll_ms > 0, "the poll interval is positive");
        require(absolute(d.plugin), "a plug-in is taken from the file's folder");
        require(d.settings.isObject(), "settings are an object");
        if (d.settings.isMember("address")) {
            const Json::Value& a = d.settings["address"];
            require(a.isUInt() && a.asUInt() >= 1 && a.asUInt() <= 247, "a slave address");
        }
        for (const auto& [key, t] : d.thresholds) require(!(t.low > t.high), "low is not above high");
    }
    require(c.storage.retention_days >= 0 && c.storage.queue_rounds > 0, "storage bounds");
    if (c.mqtt) {
        const monitor::MqttConfig& m = *c.mqtt;
        require(!m.host.empty() && !m.site.empty() && !m.client_id.empty(), "the broker is named");
        for (const std::string* level : {&m.site, &m.topic_prefix})
            require(level->find_first_of("/+#") == std::string::npos, "a topic level");
        require(m.port >= 1 && m.port <= 65535 && m.keepalive_s >= 5 && m.keepalive_s <= 65535,
                "broker port and keepalive in range");
        require(m.reconnect_min_ms > 0 && m.reconnect_min_ms <= m.reconnect_max_ms,
                "the broker's reconnect delay grows from min to max");
        require(m.password.empty() || !m.username.empty(), "a password goes with a user");
        if (m.tls) require(absolute(m.tls->ca_file), "a CA file from the file's folder");
    }
    if (c.http) require(c.http->port <= 65535, "the page's port");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/fuzz-host-config-XXXXXX";
    require(mkdtemp(pattern) != nullptr, "a folder of the target's own");
    folder = pattern;
    config_path = folder + "/host.json";
    write_file(folder + "/mqtt.secret", "s3cret\n");
    write_file(folder + "/token", "site-7-open\n");
    write_file(folder + "/bad-token", "a+b&c\n");
    write_file(folder + "/ca.pem", "-----BEGIN CERTIFICATE-----\n");
    write_file(folder + "/empty", "");
    require(::mkdir((folder + "/certs").c_str(), 0700) == 0, "a folder to name as a file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (leaves_the_folder(text)) return 0;
    write_file(config_path, text);
    try {
        check_accepted(monitor::load_config(config_path));
    } catch (const monitor::ConfigError& e) {
        require(std::string(e.what()).rfind(config_path + ": ", 0) == 0,
                "a refusal names the file first");
    }
    return 0;
}
