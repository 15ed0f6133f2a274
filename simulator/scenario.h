#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drivers/varnok/register_map.h"
#include "simulator/register_image.h"

// One set of changes: the scenario's start state or one of its phases.
struct ScenarioLayer {
    unsigned after_rounds = 0;
    std::vector<std::pair<const RegisterField*, double>> fields;
    std::optional<std::vector<std::string>> alarms;
    std::optional<std::uint16_t> alarm_count;
    std::vector<std::pair<unsigned, std::uint16_t>> raw;
};

// A field that moves every round, as a running genset's do: from its start
// value by `per_round` each round (a drift, a counter ticking), plus noise of
// up to ±`noise`, the same sequence at every run.
struct MovingField {
    const RegisterField* field = nullptr;
    double from = 0;
    double per_round = 0;
    double noise = 0;
};

struct Scenario {
    std::optional<int> slave;
    std::vector<ScenarioLayer> layers;  // layers[0] is the start state
    std::vector<MovingField> moving;    // applied after the layers at each round
};

// A scenario that cannot be used; the message names the file and the culprit.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses and checks a scenario: every layer is applied once to a scratch
// image, so that a value that does not fit fails here and not mid-run.
// `origin` names the text in messages.
Scenario parse_scenario(const std::string& text, const std::string& origin);
Scenario load_scenario(const std::string& path);

// Order within a layer: fields, alarms, alarm_count, raw.
void apply_layer(const ScenarioLayer& layer, RegisterImage& image);

// Plays a scenario over the rounds the master polls: the start state at once,
// each phase when the round after its after_rounds starts.
class ScenarioPlayer {
public:
    explicit ScenarioPlayer(Scenario scenario);
    // Called when a request for the measurement block arrives.
    void start_round();
    unsigned rounds() const { return rounds_; }
    RegisterImage& image() { return image_; }

private:
    Scenario scenario_;
    RegisterImage image_;
    unsigned rounds_ = 0;
    std::size_t next_layer_ = 1;
    std::minstd_rand noise_{5076};  // a fixed seed: every run plays the same values
};
