#pragma once

#include <string>
#include <vector>

#include "host/smd_controller.h"

// The host side that answers every call at once, neutrally, and keeps
// nothing: a publication and a history row are taken, no signal or threshold
// reports anything, every byte goes out on the line. The base of the other
// controller doubles, which override what they watch; the benchmarks use it
// as it is, so that a measurement sees only the device.
class NoOpController : public SMDController {
public:
    int Publish(const SMDVDevice&, int, const unsigned char*, unsigned int, bool) override {
        return 0;
    }
    bool SaveHistory(const SMDVDevice&, const unsigned char*, unsigned int) override {
        return true;
    }
    bool CheckSignal(const SMDVDevice&, int, const std::string&, const std::string&,
                     const std::string&, const std::string&, bool, unsigned short) override {
        return false;
    }
    bool CheckAnalogue(const SMDVDevice&, const std::string&, const std::string&, const float&,
                       int) override {
        return false;
    }
    bool CheckAOReport(const SMDVDevice&, const std::string&, float) override { return false; }
    bool CheckBatch(const SMDVDevice&, const std::vector<rule_value>&) override { return false; }
    int WriteLine(const SMDVDevice&, const unsigned char*, unsigned int length) override {
        return static_cast<int>(length);
    }
};
