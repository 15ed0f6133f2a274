#pragma once

#include <optional>
#include <string>
#include <vector>

namespace monitor {

// The known key a mistyped one most likely meant: the closest by edits
// (insertions, deletions, substitutions), if any is close enough to be a
// slip rather than another word.
std::optional<std::string> nearest_key(const std::string& key,
                                       const std::vector<std::string>& known);

// " (did you mean "KEY"?)" naming the nearest known key, or nothing when
// none is near: the hint after every "unknown key" message.
std::string did_you_mean(const std::string& key, const std::vector<std::string>& known);

}  // namespace monitor
