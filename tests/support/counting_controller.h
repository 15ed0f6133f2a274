#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/no_op_controller.h"

// The host side as the fuzz targets see it: counts publications and history
// rows, keeps every boolean signal and every frame sent on the line, and
// reports nothing back.
class CountingController : public NoOpController {
public:
    struct Signal {
        int level;
        std::string key;
        bool value;
    };

    int Publish(const SMDVDevice&, int, const unsigned char*, unsigned int, bool) override {
        ++published;
        return 0;
    }
    bool SaveHistory(const SMDVDevice&, const unsigned char*, unsigned int) override {
        ++stored;
        return true;
    }
    bool CheckSignal(const SMDVDevice&, int level, const std::string& key, const std::string&,
                     const std::string&, const std::string&, bool value,
                     unsigned short) override {
        signals.push_back({level, key, value});
        return false;
    }
    int WriteLine(const SMDVDevice&, const unsigned char* data, unsigned int length) override {
        frames.emplace_back(data, data + length);
        return static_cast<int>(length);
    }

    // Start register and count of the last function-3 request sent.
    std::pair<int, int> last_request() const {
        const std::vector<unsigned char>& f = frames.back();
        return {(f[2] << 8) | f[3], (f[4] << 8) | f[5]};
    }

    unsigned published = 0;
    unsigned stored = 0;
    std::vector<Signal> signals;
    std::vector<std::vector<unsigned char>> frames;
};
