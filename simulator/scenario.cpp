/*
 * Turns a scenario's JSON text into register layers and moving fields, and plays them into a
 * register image round by round. The parser reads the top level as the first layer and each phase
 * as a later one, then tries them all on a scratch image, so that values which do not encode are
 * refused at load time. The player applies the first layer when it is built. After that, each
 * start_round call adds the layers that have come due, writes the moving fields over them and
 * counts the round. The parser and the player write layers through the same apply_layer, so the
 * trial run follows the rules of the real one.
 */
#include "simulator/scenario.h"

#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "simulator/field_encoding.h"
#include "simulator/parse_number.h"

namespace {

// Accepted at the top level and in a phase alike; check_keys adds the list that belongs to the one
// place being checked.
const char* const kLayerKeys[] = {"description", "fields", "alarms", "alarm_count", "raw"};
const char* const kTopKeys[] = {"slave", "phases", "moving"};
const char* const kMovingKeys[] = {"per_round", "noise"};
const char* const kPhaseKeys[] = {"after_rounds"};

class Parser {
public:
    // The origin, a path when load_scenario calls, is put before every message that fail throws.
    explicit Parser(std::string origin) : origin_(std::move(origin)) {}

    Scenario parse(const std::string& text) {
        const Json::Value root = parse_json(text);
        require(root.isObject(), "the top level is not an object");
        check_keys(root, kTopKeys, "top level");
        Scenario scenario;
        if (root.isMember("slave")) {
            scenario.slave = static_cast<int>(integer(root["slave"], 1, 247, "slave"));
        }
        scenario.layers.push_back(layer(root, "top level"));
        // root is const, so looking up a missing key gives a null value and inserts nothing. Its
        // size is 0, and the loop below does not run.
        const Json::Value& phases = root["phases"];
        require(phases.isNull() || phases.isArray(), "\"phases\" is not an array");
        for (Json::ArrayIndex i = 0; i < phases.size(); ++i) {
            const std::string where = "phase " + std::to_string(i + 1);
            const Json::Value& phase = phases[i];
            require(phase.isObject(), where + " is not an object");
            check_keys(phase, kPhaseKeys, where);
            require(phase.isMember("after_rounds"), where + " has no \"after_rounds\"");
            ScenarioLayer next = layer(phase, where);
            next.after_rounds = static_cast<unsigned>(
                integer(phase["after_rounds"], 0, 1000000, where + " after_rounds"));
            // The player stops at the first layer that is not yet due, so layers must be in order
            // of time. Equal values pass: phases at 3, 3 and 5 are accepted, 5 followed by 3 is
            // refused.
            require(next.after_rounds >= scenario.layers.back().after_rounds,
                    where + ": after_rounds goes back in time");
            scenario.layers.push_back(std::move(next));
        }
        scenario.moving = moving(root["moving"], scenario.layers.front());
        check_values(scenario);
        return scenario;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw ScenarioError(origin_ + ": " + what);
    }
    void require(bool ok, const std::string& what) const {
        if (!ok) fail(what);
    }

    Json::Value parse_json(const std::string& text) const {
        Json::CharReaderBuilder builder;
        // Strict mode also refuses comments, duplicate keys and text after the document.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            fail("not valid JSON: " + errors);
        }
        return root;
    }

    template <std::size_t N>
    void check_keys(const Json::Value& object, const char* const (&extra)[N],
                    const std::string& where) const {
        for (const std::string& key : object.getMemberNames()) {
            const auto known = [&key](const char* k) { return key == k; };
            if (std::none_of(std::begin(kLayerKeys), std::end(kLayerKeys), known) &&
                std::none_of(std::begin(extra), std::end(extra), known)) {
                fail("unknown key \"" + key + "\" in " + where);
            }
        }
    }

    // isIntegral goes first so that asDouble is not tried on a string or an object. It accepts 3.0
    // as well as 3. The limits used here are at most 1000000, which a double holds exactly, so the
    // callers' casts lose nothing.
    double integer(const Json::Value& v, double min, double max, const std::string& what) const {
        require(v.isIntegral() && v.asDouble() >= min && v.asDouble() <= max,
                what + " must be an integer from " + std::to_string(static_cast<long long>(min)) +
                    " to " + std::to_string(static_cast<long long>(max)));
        return v.asDouble();
    }

    ScenarioLayer layer(const Json::Value& object, const std::string& where) const {
        ScenarioLayer out;
        const Json::Value& fields = object["fields"];
        require(fields.isNull() || fields.isObject(), where + ": \"fields\" is not an object");
        for (const std::string& name : fields.getMemberNames()) {
            const RegisterField* field = find_field_name(name);
            require(field != nullptr, "unknown field \"" + name + "\" in " + where);
            require(fields[name].isNumeric(), "field \"" + name + "\" is not a number");
            out.fields.emplace_back(field, fields[name].asDouble());
        }
        // A missing list and an empty one differ: without the key the optional stays unset and
        // apply_layer leaves the alarm entries alone, while [] makes it blank them and set the
        // count to 0.
        if (object.isMember("alarms")) {
            const Json::Value& alarms = object["alarms"];
            require(alarms.isArray(), where + ": \"alarms\" is not an array");
            out.alarms.emplace();
            for (const Json::Value& text : alarms) {
                require(text.isString(), where + ": an alarm text is not a string");
                out.alarms->push_back(text.asString());
            }
        }
        if (object.isMember("alarm_count")) {
            out.alarm_count = static_cast<std::uint16_t>(
                integer(object["alarm_count"], 0, 65535, where + " alarm_count"));
        }
        const Json::Value& raw = object["raw"];
        require(raw.isNull() || raw.isObject(), where + ": \"raw\" is not an object");
        for (const std::string& reg_text : raw.getMemberNames()) {
            const std::string what = where + " raw register \"" + reg_text + "\"";
            const auto reg = parse_unsigned(reg_text, 65535);
            // The parse result is tested before it is dereferenced, so text that is no number up
            // to 65535 gets the same message as a register outside the image.
            require(reg && RegisterImage::serves(static_cast<unsigned>(*reg), 1),
                    what + " is not a served register");
            out.raw.emplace_back(static_cast<unsigned>(*reg),
                                 static_cast<std::uint16_t>(integer(raw[reg_text], 0, 65535, what)));
        }
        return out;
    }

    // Each moving field starts from its value in the top level's "fields".
    std::vector<MovingField> moving(const Json::Value& object, const ScenarioLayer& start) const {
        std::vector<MovingField> out;
        require(object.isNull() || object.isObject(), "\"moving\" is not an object");
        if (object.isNull()) return out;
        for (const std::string& name : object.getMemberNames()) {
            const std::string where = "moving field \"" + name + "\"";
            const Json::Value& motion = object[name];
            require(motion.isObject(), where + " is not an object");
            for (const std::string& key : motion.getMemberNames()) {
                require(std::any_of(std::begin(kMovingKeys), std::end(kMovingKeys),
                                    [&key](const char* k) { return key == k; }),
                        "unknown key \"" + key + "\" in " + where);
                require(motion[key].isNumeric(), where + ": \"" + key + "\" is not a number");
            }
            const auto from = std::find_if(start.fields.begin(), start.fields.end(),
                                           [&name](const auto& f) { return f.first->name == name; });
            require(from != start.fields.end(), where + " has no start value in \"fields\"");
            // A missing key counts as 0: with noise alone the field jitters about its start value,
            // with per_round alone it drifts steadily.
            out.push_back({from->first, from->second, motion.get("per_round", 0.0).asDouble(),
                           motion.get("noise", 0.0).asDouble()});
        }
        return out;
    }

    void check_values(const Scenario& scenario) const {
        RegisterImage scratch;
        try {
            // The layers go onto one image in playing order. A std::logic_error on the way, such
            // as the length_error for too many alarm texts, becomes a ScenarioError that names the
            // origin.
            for (const ScenarioLayer& l : scenario.layers) apply_layer(l, scratch);
            // The noise's extremes fit; a drift is the scenario's to keep in range.
            for (const MovingField& m : scenario.moving) {
                // A start of 50 with noise 2 is tried at 48 and 52.
                encode_field(*m.field, m.from - m.noise, scratch);
                encode_field(*m.field, m.from + m.noise, scratch);
            }
        } catch (const std::logic_error& e) {
            fail(e.what());
        }
    }

    std::string origin_;
};

}  // namespace

Scenario parse_scenario(const std::string& text, const std::string& origin) {
    return Parser(origin).parse(text);
}

Scenario load_scenario(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ScenarioError(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_scenario(text.str(), path);
}

// Later steps win where they touch the same register: fields, then alarm texts with their count,
// then alarm_count, then raw. Two alarm texts with alarm_count 5 leave the count at 5, and a raw
// value for that register would replace it again.
void apply_layer(const ScenarioLayer& layer, RegisterImage& image) {
    for (const auto& [field, value] : layer.fields) encode_field(*field, value, image);
    if (layer.alarms) {
        // Every entry is emptied first, or a list of one text after a list of three would leave
        // the old second and third in place.
        for (unsigned n = 0; n < RegisterImage::kAlarmEntries; ++n) pack_alarm_text({}, n, image);
        const std::vector<std::string>& texts = *layer.alarms;
        if (texts.size() > RegisterImage::kAlarmEntries) {
            throw std::length_error("more alarm texts than alarm-list entries");
        }
        for (std::size_t n = 0; n < texts.size(); ++n) {
            pack_alarm_text(texts[n], static_cast<unsigned>(n), image);
        }
        image.set(find_field_name("alarm_count")->reg, static_cast<std::uint16_t>(texts.size()));
    }
    if (layer.alarm_count) image.set(find_field_name("alarm_count")->reg, *layer.alarm_count);
    for (const auto& [reg, value] : layer.raw) image.set(reg, value);
}

ScenarioPlayer::ScenarioPlayer(Scenario scenario) : scenario_(std::move(scenario)) {
    // Applied here whatever its after_rounds says, so the image is filled before the first round
    // starts.
    if (!scenario_.layers.empty()) apply_layer(scenario_.layers.front(), image_);
}

void ScenarioPlayer::start_round() {
    // rounds_ still counts only the earlier rounds here: a layer with after_rounds 2 goes in on
    // the call that finds rounds_ at 2. The loop lets several layers come due at once, the later
    // ones overwriting the earlier.
    while (next_layer_ < scenario_.layers.size() &&
           scenario_.layers[next_layer_].after_rounds <= rounds_) {
        apply_layer(scenario_.layers[next_layer_++], image_);
    }
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Runs after the layers, so a phase that sets a moving field is overwritten in the same call.
    for (const MovingField& m : scenario_.moving) {
        // Worked out from the start value each time, so noise does not add up over the rounds.
        // From 20 with per_round 0.5 and noise 0.2, rounds_ at 4 gives 22 plus or minus 0.2.
        encode_field(*m.field, m.from + m.per_round * rounds_ + m.noise * unit(noise_), image_);
    }
    // Counted last, so the drift above uses the number of earlier rounds, while a caller that asks
    // for rounds() afterwards gets a count that includes this one.
    ++rounds_;
}
