#pragma once

#include <iostream>
#include <streambuf>
#include <string>

namespace monitor {

// Plug-ins write their diagnostics to std::cout. While this object lives,
// those lines go to standard error with a prefix, so that standard output
// carries only the host's own view (and stays pure JSON with --json).
class DriverOutput : public std::streambuf {
public:
    explicit DriverOutput(std::string prefix);
    ~DriverOutput() override;
    DriverOutput(const DriverOutput&) = delete;
    DriverOutput& operator=(const DriverOutput&) = delete;

protected:
    int_type overflow(int_type ch) override;

private:
    void flush_line();

    std::string prefix_;
    std::string line_;
    std::streambuf* saved_;
};

}  // namespace monitor
