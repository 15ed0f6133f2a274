#pragma once

#include <map>
#include <string>

#include "monitor/base/host_clock.h"
#include "monitor/base/message_sink.h"

namespace monitor {

// The plug-ins' diagnostic lines ("rvSize is 0", "SPModbus get error", the
// settings they read), kept apart from the host's own: every line as it
// comes when `every_line`, otherwise per device a count of each text, said
// at most once a minute by the host's clock, the rest when the host stops.
class PluginOutput {
public:
    static constexpr HostClock::duration kSummaryInterval = std::chrono::minutes(1);

    PluginOutput(bool every_line, MessageSink say);
    ~PluginOutput();
    PluginOutput(const PluginOutput&) = delete;
    PluginOutput& operator=(const PluginOutput&) = delete;

    // A line a device's call printed (`device` empty outside any).
    void line(const std::string& device, const std::string& text);

private:
    void summarise();

    bool every_line_;
    MessageSink say_;
    HostClock::time_point window_start_;
    // Texts counted since window_start_, by device then text.
    std::map<std::string, std::map<std::string, unsigned>> counts_;
};

}  // namespace monitor
