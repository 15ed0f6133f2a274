/*
 * Carries a device record from the driver to the host. A polled round and a cache restore both end
 * in RoundDone, which stamps the record, sends it, runs the threshold checks and saves it to the
 * history, in that order. The checks share reportFlag and batchRules, so their sequence matters.
 * InitSetting supplies the record's id and the mode, and in mode 3 also collects signal names and
 * alarm ids from the configuration.
 */
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <json/value.h>
#include <map>
#include <string>
#include <type_traits>

#include "host/ttime.h"

// Generic device whose whole state towards the host is one packed record.
// The driver decodes replies into data_ and calls RoundDone when a polling
// sequence is complete; RoundDone publishes, checks and stores the record.
template <class Data, class Protocol, int TypeId>
class UniDataDevice : public Protocol {
    static_assert(std::is_trivially_copyable<Data>::value, "the record is copied as bytes");
    // RoundDone uses the element count of ttime as a byte count when it copies the stamp, so the
    // field must have exactly that size.
    static_assert(sizeof(Data::update_time) == std::tuple_size<ttime>::value,
                  "update_time holds a ttime");

public:
    UniDataDevice() { std::memset(&data_, 0, sizeof data_); }
    ~UniDataDevice() override = default;

    using Protocol::LoadFromCache;

    int LoadFromCache(const unsigned char* bytes, int length) override {
        // A wrong length is refused before anything is written, so the current record and its
        // readiness stay as they were.
        if (length != static_cast<int>(sizeof(Data))) return 0;
        std::memcpy(&data_, bytes, sizeof data_);
        dataReadyOn();
        // Sets lastUpdate to the present, so restored values count as fresh: Varnok::Get_Value
        // measures its 60 seconds from the restore, not from the time stored in the bytes.
        this->RoundDone();
        return 1;
    }

    void RoundDone() override {
        dataReadyOn();
        this->lastUpdate = boost::posix_time::second_clock::local_time();
        const ttime stamp = get_ttime(this->lastUpdate);
        // Must come before SendSP, or the published record would carry the previous round's time.
        std::memcpy(data_.update_time, stamp.data(), stamp.size());
        this->SMDVDevice::SendSP(TypeId, bytes(), sizeof(Data), false);
        this->Reset();
        this->roundFlag = 1;
        // Cleared before the checks because RunCheckThreshold and the loop below may raise it;
        // clearing it later would lose their result.
        this->reportFlag = 0;
        this->RunCheckThreshold();

        // By index, on a copy of each key: the host's checks may change aoKeys.
        for (std::size_t i = 0; i < this->aoKeys.size(); ++i) {
            const std::string key = this->aoKeys[i];
            const auto it = this->aoValues.find(key);
            if (it == this->aoValues.end()) continue;
            if (this->CheckAOReport(key, it->second)) this->reportFlag = 1;
            this->CheckThreshold(key, std::string(), it->second, 1);
        }

        std::cout << "rvSize is " << static_cast<int>(this->batchRules.size()) << std::endl;
        // Kept as a separate statement: placed to the right of the || below, the batch check would
        // be skipped whenever reportFlag was already set.
        const bool batch = this->DoBatchCheckThreshold(this->batchRules);
        this->reportFlag = (this->reportFlag != 0 || batch) ? 1 : 0;
        this->SaveDeviceHistory(bytes(), sizeof(Data));
        // Rules left here would be evaluated again in the next round.
        this->batchRules.clear();
    }

    int InitSetting(const Json::Value& config) override {
        // The id comes from the host, not from a register, and a later cache restore replaces it
        // with the id in the restored bytes.
        data_.data_id = this->DataId();

        const Json::Value& app = config["appSetting"];
        if (!app.isNull() && app.isObject() && !app["b_mode"].isNull()) {
            // Both 3 and "3" give mode 3, text without a leading number gives 0, and an absent
            // b_mode leaves the default of 1.
            b_mode_ = std::atoi(app["b_mode"].asString().c_str());
            std::cout << "InitSetting " << static_cast<unsigned int>(data_.data_id)
                      << " b_mode_:" << b_mode_ << std::endl;
        }

        if (b_mode_ == 3) {
            std::cout << "here 1" << std::endl;
            const Json::Value& thresholds = config["thresholdSetting"];
            if (!thresholds.isNull()) {
                std::cout << "here 2" << std::endl;
                for (auto it = thresholds.begin(); it != thresholds.end(); ++it) {
                    readSignalSetting(it.name(), *it);
                }
            }
        }
        return Protocol::InitSetting(config);
    }

    virtual void RunCheckThreshold() {}

    const Data& data() const { return data_; }
    int mode() const { return b_mode_; }
    const std::map<std::string, std::string>& alarm_ids() const { return alarmIds; }
    const std::map<std::string, std::string>& signal_names() const { return signalNames; }

protected:
    static constexpr std::size_t kRecordAlign = 4;

    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(&data_); }

    // A reference to a field of the packed record, for host calls that take
    // the value by reference. The record member is aligned in the object, so
    // a field whose offset suits its type is aligned too; both are checked
    // when compiling, as a misaligned reference traps on strict targets.
    template <class Field, std::size_t Offset>
    const Field& record_ref() const {
        // For a float, offset 92 passes (92 % 4 = 0), while offset 46 is rejected (46 % 4 = 2).
        static_assert(Offset % alignof(Field) == 0, "field offset is misaligned for its type");
        static_assert(kRecordAlign % alignof(Field) == 0, "record is less aligned than the field");
        static_assert(Offset + sizeof(Field) <= sizeof(Data), "field lies outside the record");
        const void* where = bytes() + Offset;
        return *static_cast<const Field*>(where);
    }

    // A packed type has an alignment of 1 by itself; alignas provides the base address that
    // record_ref relies on.
    alignas(kRecordAlign) Data data_;
    int b_mode_ = 1;
    std::map<std::string, std::string> alarmIds;
    std::map<std::string, std::string> signalNames;

private:
    void dataReadyOn() {
        if (this->dataReady != 1) this->dataReady = 1;
    }

    void readSignalSetting(const std::string& key, const Json::Value& entry) {
        std::cout << "here " << key << std::endl;
        if (!entry.isObject()) return;

        const Json::Value& name = entry["SignalName"];
        if (!name.isNull()) signalNames[key] = name.asString();

        static const char* const kParts[] = {"NMAlarmID", "ID", "SignalNumber"};
        std::string ids;
        for (const char* part : kParts) {
            const Json::Value& value = entry[part];
            if (!value.isNull()) {
                ids += value.asString();
            } else {
                std::cout << this->dataId << ' ' << part << " is missing" << std::endl;
            }
            // Added for a missing part too, so positions stay fixed: "7", no ID and "3" give
            // "7;;3;".
            ids += ';';
        }
        std::cout << "mobile:" << key << ":" << ids << " level:" << this->alarmLevels[key]
                  << " value:" << this->alarmValues[key] << std::endl;
        alarmIds[key] = ids;
    }
};
