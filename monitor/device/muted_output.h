#pragma once

#include <iostream>
#include <streambuf>

namespace monitor {

// Drops the plug-ins' std::cout lines while it lives: a spare device's calls
// are the host's own questions, not rounds anyone should read about.
class MutedOutput {
public:
    MutedOutput() : saved_(std::cout.rdbuf(nullptr)) {}
    ~MutedOutput() { std::cout.rdbuf(saved_); }
    MutedOutput(const MutedOutput&) = delete;
    MutedOutput& operator=(const MutedOutput&) = delete;

private:
    std::streambuf* saved_;
};

}  // namespace monitor
