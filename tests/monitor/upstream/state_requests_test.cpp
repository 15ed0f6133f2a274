// The state-request protocol with the time given by the test: exactly
// "state" on the request topic, answered at most once per 10 s, everything
// else on the topic ignored and counted.
#include "monitor/upstream/state_requests.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace monitor {
namespace {

using std::chrono::milliseconds;
using Verdict = StateRequests::Verdict;

// One message as the broker would deliver it, and the verdict it must get after the offers before
// it.
struct Offer {
    std::string topic;
    std::string payload;
    milliseconds at;  // since the host started
    Verdict verdict;
};

struct Case {
    const char* name;
    std::vector<Offer> offers;
    std::uint64_t ignored;  // at the end
};

// Must stay above kCases, which copies it while the file's globals are initialized in order of
// definition.
const std::string kTopic = "smd/plant-7/request";

// The wait runs from the last answer and ends at exactly 10 s: after an answer at 5000, 14999 is
// too early and 15000 is answered. 24000 is then ignored, being only 9 s after 15000. Ignored
// offers do not restart the wait.
const Case kCases[] = {
    {"TheFirstIsAnsweredWhenever", {{kTopic, "state", milliseconds(0), Verdict::Answer}}, 0},
    {"TheFirstIsAnsweredEvenRightAfterTheStart",
     {{kTopic, "state", milliseconds(3), Verdict::Answer}},
     0},
    {"OncePerTenSeconds",
     {{kTopic, "state", milliseconds(5000), Verdict::Answer},
      {kTopic, "state", milliseconds(5001), Verdict::Ignored},
      {kTopic, "state", milliseconds(14999), Verdict::Ignored},
      {kTopic, "state", milliseconds(15000), Verdict::Answer},
      {kTopic, "state", milliseconds(24000), Verdict::Ignored}},
     3},
    {"OnlyTheExactWord",
     {{kTopic, "State", milliseconds(0), Verdict::Ignored},
      {kTopic, "state\n", milliseconds(1), Verdict::Ignored},
      {kTopic, "", milliseconds(2), Verdict::Ignored},
      {kTopic, std::string(65, 's'), milliseconds(3), Verdict::Ignored},
      {kTopic, "state", milliseconds(4), Verdict::Answer}},
     4},
    {"AnIgnoredRequestDoesNotDelayTheNextAnswer",
     {{kTopic, "nonsense", milliseconds(0), Verdict::Ignored},
      {kTopic, "state", milliseconds(1), Verdict::Answer}},
     1},
    {"OtherTopicsAreNeitherAnsweredNorCounted",
     {{"smd/plant-9/request", "state", milliseconds(0), Verdict::OtherTopic},
      {"smd/plant-7/request/x", "state", milliseconds(1), Verdict::OtherTopic},
      {"", "state", milliseconds(2), Verdict::OtherTopic},
      {kTopic, "state", milliseconds(3), Verdict::Answer}},
     0},
};

// Named in test lists and failures by its name.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class UpstreamStateRequests : public testing::TestWithParam<Case> {};

// The offers of a case go to one object in order, since each verdict depends on the answers given
// before it.
TEST_P(UpstreamStateRequests, Decide) {
    StateRequests requests(kTopic);
    // Added to every offer's time, so only the differences between times may matter.
    const milliseconds start(123456789);  // any epoch: the link gives HostClock's
    for (std::size_t i = 0; i < GetParam().offers.size(); ++i) {
        const Offer& o = GetParam().offers[i];
        // The payload goes as pointer and length, so a trailing newline counts as a sixth byte and
        // "state\n" is not a match.
        EXPECT_EQ(requests.offer(o.topic, o.payload.data(), o.payload.size(), start + o.at),
                  o.verdict)
            << "offer " << i + 1;
    }
    // Offers on other topics must not show up in this count.
    EXPECT_EQ(requests.ignored(), GetParam().ignored);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpstreamStateRequests, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) {
                             // GoogleTest needs these names unique and made of letters, digits and
                             // underscores.
                             return std::string(p.param.name);
                         });

// Apart from the table because a std::string's data() is never null.
TEST(UpstreamStateRequestsPayload, NoPayloadAtAllIsIgnored) {
    StateRequests requests(kTopic);
    // The length claims 5 bytes behind a null pointer, so the pointer has to be checked before
    // anything is compared. The topic is the right one, hence the offer counts as ignored.
    EXPECT_EQ(requests.offer(kTopic, nullptr, 5, milliseconds(0)), Verdict::Ignored);
    EXPECT_EQ(requests.ignored(), 1U);
}

}  // namespace
}  // namespace monitor
