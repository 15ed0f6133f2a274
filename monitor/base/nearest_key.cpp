/*
 * Suggests a known key for an unknown one by measuring the edit distance to each candidate and
 * keeping the smallest under a limit that grows with the key's length.
 */
#include "monitor/base/nearest_key.h"

#include <algorithm>

namespace monitor {
namespace {

// Keeps one row of the edit-distance table: row[j] is the cost of turning the first i characters
// of a into the first j of b. "rmp" to "rpm" costs 2.
std::size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value at j - 1, which row[j - 1] has already overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<std::string> nearest_key(const std::string& key,
                                       const std::vector<std::string>& known) {
    std::optional<std::string> best;
    // One past the largest distance accepted: 2 edits for a key of up to 5 characters, 5 for one
    // of 10. On a tie the earlier candidate stays.
    std::size_t best_distance = std::max<std::size_t>(2, key.size() / 2) + 1;
    for (const std::string& candidate : known) {
        const std::size_t d = distance(key, candidate);
        if (d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}

std::string did_you_mean(const std::string& key, const std::vector<std::string>& known) {
    const std::optional<std::string> near = nearest_key(key, known);
    return near ? " (did you mean \"" + *near + "\"?)" : std::string();
}

}  // namespace monitor
