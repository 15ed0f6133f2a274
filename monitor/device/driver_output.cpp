#include "monitor/device/driver_output.h"

namespace monitor {

DriverOutput::DriverOutput(std::string prefix, MessageSink lines)
    : prefix_(std::move(prefix)), lines_(std::move(lines)), saved_(std::cout.rdbuf(this)) {}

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
    if (line_.back() == '\n') line_.pop_back();
    if (lines_) lines_(prefix_ + line_);
    line_.clear();
}

}  // namespace monitor
