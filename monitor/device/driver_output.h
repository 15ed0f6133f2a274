#pragma once

#include <iostream>
#include <streambuf>
#include <string>

#include "monitor/base/message_sink.h"

namespace monitor {

// Plug-ins write their diagnostics to std::cout. While this object lives,
// those lines go to `lines` (standard error in the program) with a prefix,
// so that standard output carries only the host's own view (and stays pure
// JSON with --json).
class DriverOutput : public std::streambuf {
public:
    DriverOutput(std::string prefix, MessageSink lines);
    ~DriverOutput() override;
    DriverOutput(const DriverOutput&) = delete;
    DriverOutput& operator=(const DriverOutput&) = delete;

protected:
    int_type overflow(int_type ch) override;

private:
    void flush_line();

    std::string prefix_;
    MessageSink lines_;
    std::string line_;
    std::streambuf* saved_;
};

}  // namespace monitor
