#pragma once

#include <json/value.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace monitor {

// A configuration the host cannot run with; the message names the file.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LineConfig {
    std::string name;
    std::string port;  // a device path or a gateway (monitor/base/line_port.h)
    unsigned timeout_ms = 1000;
    // Delay before reopening a line that went down: doubles from min to max.
    unsigned reconnect_min_ms = 1000;
    unsigned reconnect_max_ms = 60000;
    unsigned connect_timeout_ms = 5000;  // a gateway's resolve and connect
};

struct Threshold {
    double low;
    double high;
};

struct DeviceConfig {
    std::string name;
    std::string line;
    std::string plugin;
    unsigned data_id = 0;
    unsigned poll_ms = 5000;
    // No completed round for this long: communication lost. By default the
    // largest of three poll intervals, three of the line's reply timeouts and
    // 10 s; given, at least three reply timeouts.
    unsigned comm_loss_ms = 0;
    Json::Value settings;  // passed to Init; "address" merged in from the device entry
    std::map<std::string, Threshold> thresholds;
    std::vector<std::string> show;
    std::map<std::string, std::string> units;  // by shown key, for the status page
};

struct StorageConfig {
    unsigned commit_interval_ms = 5000;  // rounds grouped into one commit (0: every round)
    double retention_days = 30;          // history kept per data id (0: for ever)
    unsigned max_mb = 0;                 // history pruned to keep the file about this size (0: no bound)
    unsigned queue_rounds = 1000;        // rounds held in memory while the disk fails
};

struct TlsConfig {
    std::string ca_file;    // the broker's certificate is checked against it
    std::string cert_file;  // with key_file: the host's own certificate, where the broker asks
    std::string key_file;
    bool insecure = false;  // the broker's name is not checked (the chain still is)
};

// The upstream link to an MQTT broker; absent, the host keeps no outbox.
struct MqttConfig {
    std::string host;
    unsigned port = 1883;
    std::string client_id;  // "smd-host-" + site unless given
    std::string site;
    std::string topic_prefix = "smd";
    unsigned keepalive_s = 30;
    std::string username;
    std::string password;  // read from password_file at start; never printed
    std::optional<TlsConfig> tls;
    unsigned reconnect_min_ms = 1000;
    unsigned reconnect_max_ms = 60000;
    unsigned outbox_limit = 10000;  // messages kept while the broker is away
    bool log_messages = false;      // one line per message sent: its topic and size
    // Home Assistant's discovery prefix; empty: no discovery configs.
    std::string discovery_prefix;
};

// The status page's HTTP server; absent, nothing listens.
struct HttpConfig {
    std::string listen = "127.0.0.1";  // address to bind
    unsigned port = 8080;              // 0: any free port (tests), the bound port is printed
    std::string token;                 // read from token_file; empty: no token asked
    std::vector<std::string> allowed_hosts;  // Host names accepted without a token
};

struct HostConfig {
    std::string database;
    StorageConfig storage;
    std::optional<MqttConfig> mqtt;
    std::optional<HttpConfig> http;
    std::vector<LineConfig> lines;
    std::vector<DeviceConfig> devices;
};

// Reads and checks the whole file before anything is opened.
HostConfig load_config(const std::string& path);

}  // namespace monitor
