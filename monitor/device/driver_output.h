#pragma once

#include <functional>
#include <iostream>
#include <streambuf>
#include <string>

namespace monitor {

// Plug-ins write their diagnostics to std::cout. While this object lives,
// each of those lines goes to `sink` with the name of the device whose call
// printed it, so that standard output carries only the host's own view (and
// stays pure JSON with --json).
class DriverOutput : public std::streambuf {
public:
    // `device` is empty for a line printed outside any device's call.
    using Sink = std::function<void(const std::string& device, const std::string& line)>;

    explicit DriverOutput(Sink sink);
    ~DriverOutput() override;
    DriverOutput(const DriverOutput&) = delete;
    DriverOutput& operator=(const DriverOutput&) = delete;

    // While one lives, what plug-ins print is the named device's.
    class Speaker {
    public:
        explicit Speaker(const std::string& device) : saved_(current_) { current_ = &device; }
        ~Speaker() { current_ = saved_; }
        Speaker(const Speaker&) = delete;
        Speaker& operator=(const Speaker&) = delete;

    private:
        const std::string* saved_;
    };

protected:
    int_type overflow(int_type ch) override;

private:
    void flush_line();

    // The host runs devices on one thread; a call into a plug-in never
    // overlaps another.
    static inline const std::string* current_ = nullptr;

    Sink sink_;
    std::string line_;
    std::streambuf* saved_;
};

}  // namespace monitor
