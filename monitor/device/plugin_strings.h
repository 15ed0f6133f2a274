#pragma once

#include <string>
#include <vector>

namespace monitor {

// The names a plug-in file holds as constant texts (its .rodata section):
// every key or setting a driver compares against is one of them. Runs of
// letters, digits and '_' ending in a zero byte, starting with a letter
// (tails included), each once. Debug information is not read, so member names of the
// framework's classes do not count. Nothing for a file that is not ELF.
std::vector<std::string> names_in_plugin(const std::string& path);

}  // namespace monitor
