#include "monitor/device/driver_output.h"

#include <cstdio>

namespace monitor {

DriverOutput::DriverOutput(std::string prefix)
    : prefix_(std::move(prefix)), saved_(std::cout.rdbuf(this)) {}

DriverOutput::~DriverOutput() {
    flush_line();
    std::cout.rdbuf(saved_);
}

DriverOutput::int_type DriverOutput::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    line_.push_back(c);
    if (c == '\n') flush_line();
    return ch;
}

void DriverOutput::flush_line() {
    if (line_.empty()) return;
    if (line_.back() != '\n') line_.push_back('\n');
    std::fputs((prefix_ + line_).c_str(), stderr);
    line_.clear();
}

}  // namespace monitor
