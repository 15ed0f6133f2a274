/*
 * Gathers what is written to std::cout into lines and hands each to the sink with the current
 * Speaker's device name.
 */
#include "monitor/device/driver_output.h"

namespace monitor {

DriverOutput::DriverOutput(Sink sink) : sink_(std::move(sink)), saved_(std::cout.rdbuf(this)) {}

DriverOutput::~DriverOutput() {
    flush_line();
    std::cout.rdbuf(saved_);
}

DriverOutput::int_type DriverOutput::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    if (c == '\n') {
        flush_line();
    } else {
        line_.push_back(c);
    }
    return ch;
}

void DriverOutput::flush_line() {
    if (line_.empty()) return;
    static const std::string nobody;
    // The sink must not print to std::cout itself: its text would come back into line_.
    sink_(current_ != nullptr ? *current_ : nobody, line_);
    line_.clear();
}

}  // namespace monitor
