#include "monitor/device/record_reader.h"

#include <stdexcept>

#include "host/smd_spdevice.h"
#include "monitor/device/muted_output.h"
#include "monitor/device/plugin_library.h"

namespace monitor {

RecordReader::RecordReader(const PluginLibrary& library, const DeviceConfig& config) {
    const MutedOutput muted;
    try {
        if (!library.failure().empty()) throw std::runtime_error(library.failure());
        device_ = library.create();
        if (device_->Init(std::weak_ptr<SMDController>(), config.data_id, config.settings) < 0)
            throw std::runtime_error("its settings were refused");
    } catch (const std::exception& e) {
        broken_ = e.what();
    } catch (...) {
        broken_ = "an exception of unknown type";
    }
}

RecordReader::~RecordReader() {
    try {
        device_.reset();
    } catch (...) {  // a destructor that throws loses nothing here
    }
}

std::vector<KeyValue> RecordReader::values(const Record& record,
                                           const std::vector<std::string>& keys) {
    std::vector<KeyValue> out(keys.size());
    const auto refuse_all = [&](const std::string& why) {
        for (KeyValue& v : out) v.refusal = why;
        return out;
    };
    if (!broken_.empty()) return refuse_all(broken_);
    const MutedOutput muted;
    try {
        if (device_->LoadFromCache(record.data(), static_cast<int>(record.size())) != 1) return refuse_all("record refused");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            try {
                out[i].value = device_->Get_Value(0, keys[i]);
            } catch (const std::out_of_range& refusal) {
                out[i].refusal = refusal.what();
            }
        }
    } catch (const std::exception& e) {
        broken_ = e.what();
        return refuse_all(broken_);
    } catch (...) {
        broken_ = "an exception of unknown type";
        return refuse_all(broken_);
    }
    return out;
}

}  // namespace monitor
