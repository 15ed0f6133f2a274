/*
 * Reads files whole or line by line, and waits for a text by reading the file again from its start
 * every 20 ms until the text appears, the time is up or the child has ended.
 */
#include "tests/support/files.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> file_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::steady_clock::time_point deadline, ChildProcess* child) {
    for (;;) {
        if (slurp(path).find(text) != std::string::npos) return true;
        // Tested after the read, so the file is looked at once even when the deadline has already
        // passed.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // What it wrote before it ended still counts.
        if (child != nullptr && child->wait(std::chrono::milliseconds(0))) {
            return slurp(path).find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::steady_clock::duration limit, ChildProcess* child) {
    // Turns the limit into a fixed point in time once, so slow reads do not stretch the wait.
    return wait_for_text(path, text, std::chrono::steady_clock::now() + limit, child);
}

}  // namespace test_support
