/*
 * Passes each plug-in line straight to the sink, or counts equal texts per device and says the
 * counts as one line per device. No timer runs: the interval is checked only when a line arrives,
 * so counts from a plug-in gone quiet wait for the next line or the destructor.
 */
#include "monitor/device/plugin_output.h"

namespace monitor {
namespace {

std::string who(const std::string& device) {
    return device.empty() ? std::string("outside a device") : "device \"" + device + "\"";
}

}  // namespace

PluginOutput::PluginOutput(bool every_line, MessageSink say)
    : every_line_(every_line), say_(std::move(say)) {}

PluginOutput::~PluginOutput() {
    summarise();
}

void PluginOutput::line(const std::string& device, const std::string& text) {
    if (every_line_) {
        say_(who(device) + ": " + text);
        return;
    }
    // The window opens at the first line after a summary, so silence before it is not counted.
    if (counts_.empty()) window_start_ = HostClock::now();
    ++counts_[device][text];
    if (HostClock::now() - window_start_ >= kSummaryInterval) summarise();
}

void PluginOutput::summarise() {
    if (counts_.empty()) return;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(HostClock::now() - window_start_);
    for (const auto& [device, texts] : counts_) {
        std::string line;
        for (const auto& [text, count] : texts)
            line += (line.empty() ? "\"" : ", \"") + text + "\" " + (count == 1 ? std::string("once") : std::to_string(count) + " times");
        say_(who(device) + ": " + line + " in " + std::to_string(seconds.count()) +
             " s (every line: --plugin-output)");
    }
    counts_.clear();
}

}  // namespace monitor
