#pragma once

#include <json/value.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

// A configuration the host cannot run with; the message names the file.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LineConfig {
    std::string name;
    std::string port;  // a device path, or tcp://host:port for a serial gateway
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
    // No completed round for this long: communication lost. By default three
    // poll intervals, at least three of the line's reply timeouts.
    unsigned comm_loss_ms = 0;
    Json::Value settings;  // passed to Init; "address" merged in from the device entry
    std::map<std::string, Threshold> thresholds;
    std::vector<std::string> show;
};

struct StorageConfig {
    unsigned commit_interval_ms = 5000;  // rounds grouped into one commit (0: every round)
    double retention_days = 30;          // history kept per data id (0: for ever)
    unsigned queue_rounds = 1000;        // rounds held in memory while the disk fails
};

struct HostConfig {
    std::string database;
    StorageConfig storage;
    std::vector<LineConfig> lines;
    std::vector<DeviceConfig> devices;
};

// Reads and checks the whole file before anything is opened.
HostConfig load_config(const std::string& path);

}  // namespace refhost
