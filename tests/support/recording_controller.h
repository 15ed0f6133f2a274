/*
 * Keeps a copy of what a device hands to its host, for a test to inspect afterwards. Each
 * checking, publishing or history call becomes one Call appended to calls, while bytes for the
 * line go to frames, so the order between the two lists is not kept. Only the AO report and batch
 * answers can be preset; the others are fixed.
 */
#pragma once

#include <string>
#include <vector>

#include "host/smd_vdevice.h"
#include "tests/support/no_op_controller.h"

// A controller that records every call a device makes, in order, and
// answers with preset results.
class RecordingController : public NoOpController {
public:
    // One flat record serves all operations: fields that an operation does not fill keep their
    // defaults.
    struct Call {
        explicit Call(std::string operation) : op(std::move(operation)) {}
        // The label to search by, which can differ from the method's name: Publish is stored as
        // "SendSP" and CheckSignal as "CheckThresholdBool".
        std::string op;
        int level = 0;  // level, type id or kind, as the operation has it
        std::string key;
        std::string code;
        std::string name;
        std::string text;
        bool flag = false;
        unsigned short number = 0;
        float value = 0.0F;
        // The address of the caller's own float, which shows which variable was passed; it may be
        // followed only while that variable lives.
        const float* value_ref = nullptr;
        std::vector<unsigned char> bytes;
    };

    int Publish(const SMDVDevice&, int type_id, const unsigned char* data, unsigned int length,
                bool immediate) override {
        Call c("SendSP");
        c.level = type_id;
        c.flag = immediate;
        // Copied, since the record may outlive the caller's buffer.
        c.bytes.assign(data, data + length);
        calls.push_back(std::move(c));
        return 0;
    }
    bool SaveHistory(const SMDVDevice&, const unsigned char* data, unsigned int length) override {
        Call c("SaveDeviceHistory");
        c.bytes.assign(data, data + length);
        calls.push_back(std::move(c));
        return true;
    }
    bool CheckSignal(const SMDVDevice&, int level, const std::string& key, const std::string& code,
                     const std::string& name, const std::string& text, bool value,
                     unsigned short number) override {
        Call c("CheckThresholdBool");
        c.level = level;
        c.key = key;
        c.code = code;
        c.name = name;
        c.text = text;
        c.flag = value;
        c.number = number;
        calls.push_back(std::move(c));
        return false;
    }
    bool CheckAnalogue(const SMDVDevice&, const std::string& key, const std::string& name,
                       const float& value, int kind) override {
        Call c("CheckThreshold");
        c.level = kind;
        c.value_ref = &value;
        c.key = key;
        c.name = name;
        // The value at the time of the call; a later change to the variable shows only through
        // value_ref.
        c.value = value;
        calls.push_back(std::move(c));
        return false;
    }
    bool CheckAOReport(const SMDVDevice&, const std::string& key, float value) override {
        Call c("CheckAOReport");
        c.key = key;
        c.value = value;
        calls.push_back(std::move(c));
        return ao_report;
    }
    bool CheckBatch(const SMDVDevice&, const std::vector<rule_value>& rules) override {
        Call c("DoBatchCheckThreshold");
        // Just the number of rules is kept, not their contents: a batch of three gives number 3.
        c.number = static_cast<unsigned short>(rules.size());
        calls.push_back(std::move(c));
        return batch_report;
    }
    int WriteLine(const SMDVDevice&, const unsigned char* data, unsigned int length) override {
        frames.emplace_back(data, data + length);
        return static_cast<int>(length);
    }

    // Returns copies in call order, or an empty vector when nothing matches.
    std::vector<Call> of(const std::string& op) const {
        std::vector<Call> out;
        for (const Call& c : calls) {
            if (c.op == op) out.push_back(c);
        }
        return out;
    }
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.op);
        return out;
    }

    std::vector<Call> calls;
    std::vector<std::vector<unsigned char>> frames;
    // Both answers start as false, like the base class's, and apply to each later call until the
    // test changes them.
    bool ao_report = false;
    bool batch_report = false;
};
