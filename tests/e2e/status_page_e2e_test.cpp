// The status page in a real browser (Debian's chromium, headless) against the
// host polling the simulated controller: what the page renders is what the
// host printed for its last completed round, its signals in their Chinese
// texts, the controller's own alarm list, a plot with one point per stored
// round, live over server-sent events, and the loss of the controller as
// soon as the host sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <json/writer.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "tests/e2e/e2e_rig.h"
#include "tests/e2e/fault_rig.h"
#include "tests/e2e/headless_browser.h"
#include "tests/e2e/status_rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "site-7-open";

// One round a second, so that no two rounds share a second of the host's
// clock: the page places a live round by its time, to the second.
e2e::HostSettings page_settings() {
    e2e::HostSettings s;
    s.poll_ms = 1000;
    s.timeout_ms = 300;
    s.show = {"battery_voltage", "rpm", "l1_n", "engine_temp"};
    s.device_extra["units"]["battery_voltage"] = "V";
    s.device_extra["units"]["rpm"] = "rpm";
    s.device_extra["comm_loss_ms"] = 1500;
    // Bounds around the scenario's battery voltage (27.4 V): drawn on its plot.
    s.device_extra["thresholds"]["ZET40_battery"]["low"] = 23.0;
    s.device_extra["thresholds"]["ZET40_battery"]["high"] = 29.5;
    s.extra["http"]["port"] = 0;
    return s;
}

// What the card of the device shows, read from the rendered DOM.
constexpr const char* kCardView = R"((() => {
  const card = document.querySelector('[data-device="genset"]');
  const text = (li, cls) => li.querySelector(cls).textContent;
  return {
    state: card.dataset.state,
    greyed: card.classList.contains('stale-values'),
    note: card.querySelector('.stale').textContent,
    values: Object.fromEntries([...card.querySelectorAll('td[data-key]')]
      .map((td) => [td.dataset.key, td.textContent])),
    alarms: [...card.querySelectorAll('.alarms li')].filter((li) => li.querySelector('.code'))
      .map((li) => [text(li, '.code'), text(li, '.signal-name'), text(li, '.signal-text')]),
    alarmList: [...card.querySelectorAll('.alarm-list li')]
      .map((li) => [li.querySelector('.alarm-text')?.textContent, li.classList.contains('active')]),
    plots: [...card.querySelectorAll('svg[data-key]')]
      .map((svg) => [svg.dataset.key, Number(svg.dataset.points)]),
    database: document.getElementById('db-size').textContent,
    upstream: document.getElementById('up-state').textContent,
  };
})())";

constexpr const char* kPolling =
    R"(document.querySelector('[data-device="genset"]')?.dataset.state === 'polling')";
constexpr const char* kPoints =
    R"(Number(document.querySelector('[data-device="genset"] svg[data-points]')?.dataset.points))";
constexpr const char* kHistoryRequests =
    "performance.getEntriesByType('resource').filter((r) => r.name.includes('/api/history')).length";

// The page's clock in the test's hands: performance.now() runs as it does,
// plus whatever the test has added with advancePageClock(ms). Timers still
// tick in real time, so the page looks at the clock every second as usual.
constexpr const char* kPageClock = R"((() => {
  const real = performance.now.bind(performance);
  let ahead = 0;
  performance.now = () => real() + ahead;
  window.advancePageClock = (ms) => { ahead += ms; };
})())";

// Whether the page shows the host as gone: every value greyed, said on the
// card and in the header.
constexpr const char* kNoConnection = R"((() => {
  const card = document.querySelector('[data-device="genset"]');
  return card.classList.contains('stale-values') &&
    card.querySelector('.stale').textContent === 'Values not current: no connection to the host.' &&
    document.getElementById('connection').textContent === 'no connection to the host';
})())";

// The plot's download link and what it gets.
constexpr const char* kDownload = R"((async () => {
  const link = document.querySelector('[data-device="genset"] a.download');
  const answer = await fetch(link.href);
  return {
    href: link.getAttribute('href'),
    status: answer.status,
    disposition: answer.headers.get('content-disposition'),
    header: (await answer.text()).split('\r\n')[0],
  };
})())";

// The page as a reader sees it, for failure messages.
constexpr const char* kText = "document.body.innerText";

using Alarm = std::tuple<std::string, std::string, std::string>;  // code, name, text

// The signals active at the end of the host's output, as it printed them.
std::set<Alarm> active_signals(const std::vector<Json::Value>& lines) {
    std::map<std::string, Alarm> active;
    for (const Json::Value& l : lines) {
        if (l["type"] != "signal") continue;
        if (l["change"] == "raise") {
            active[l["key"].asString()] = {l["code"].asString(), l["name"].asString(),
                                           l["text"].asString()};
        } else {
            active.erase(l["key"].asString());
        }
    }
    std::set<Alarm> out;
    for (const auto& [key, alarm] : active) out.insert(alarm);
    return out;
}

class StatusPageE2e : public ::testing::Test {
protected:
    // The host with the page on a free port, asking for `token` if not empty;
    // `adjust` changes the configuration first (e.g. adds devices).
    void start_host(const std::string& token,
                    const std::function<void(Json::Value&)>& adjust = nullptr) {
        e2e::HostSettings settings = page_settings();
        if (!token.empty()) settings.extra["http"]["token_file"] = rig.write_file("token", token);
        std::string config = rig.write_config(settings);
        if (adjust) {
            Json::Value v = test_support::json_file(config);
            adjust(v);
            config = rig.write_file("host.json", Json::writeString(Json::StreamWriterBuilder(), v));
        }
        host = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{SMD_HOST, "--json", "--config", config},
            rig.file("host.out"), rig.file("host.err"));
        port = e2e::status_port(rig.file("host.err"), Clock::now() + 10s);
        ASSERT_NE(port, 0) << test_support::slurp(rig.file("host.err"));
    }

    std::string page(const std::string& query = "") const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + query;
    }

    e2e::Rig rig;
    std::unique_ptr<test_support::ChildProcess> host;
    unsigned short port = 0;
};

TEST_F(StatusPageE2e, ShowsTheLastCompletedRoundItsAlarmsAndHistoryLiveThenTheLoss) {
    // Steady values and two active alarm signals, one of them with the
    // controller's own alarm text.
    rig.start_simulator(e2e::scenario_path("steady.json"));
    ASSERT_NO_FATAL_FAILURE(start_host(""));
    // Two rounds stored before the page asks for the history; the rest it
    // learns from the events.
    ASSERT_TRUE(test_support::wait_for_text(rig.file("host.out"), R"("completed":2,)",
                                            Clock::now() + 10s, host.get()));

    e2e::HeadlessBrowser browser(1280, 900);
    browser.open(page());
    ASSERT_TRUE(browser.wait_for(std::string(kPolling) + " && " + kPoints + " >= 2",
                                 Clock::now() + 20s))
        << "no polling device with a plot:\n" << browser.evaluate(kText).asString();
    // The plot grows with the rounds as they come, without asking again.
    const unsigned first = browser.evaluate(kPoints).asUInt();
    ASSERT_TRUE(browser.wait_for(std::string(kPoints) + " >= " + std::to_string(first + 2),
                                 Clock::now() + 10s))
        << "the plot stayed at " << first << " points";
    EXPECT_EQ(browser.evaluate(kHistoryRequests).asInt(), 1);

    rig.stop_simulator();  // the controller goes silent
    ASSERT_TRUE(browser.wait_for(R"(document.querySelector('[data-device="genset"]')
                                      .dataset.state === 'comm_lost')",
                                 Clock::now() + 15s))
        << "no communication loss:\n" << browser.evaluate(kText).asString();
    const Json::Value card = browser.evaluate(kCardView);
    EXPECT_EQ(host->stop(), 0);
    const std::vector<Json::Value> lines = rig.host_lines();

    // Greyed and said so: the values are not current.
    EXPECT_TRUE(card["greyed"].asBool());
    EXPECT_NE(card["note"].asString().find("communication lost"), std::string::npos)
        << card["note"].asString();

    // The values of the host's last completed round, as floats, key by key.
    const Json::Value* last = nullptr;
    for (const Json::Value& l : lines) {
        if (l["type"] == "round" && l["outcome"] == "completed") last = &l;
    }
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(card["values"].getMemberNames(), (*last)["values"].getMemberNames());
    for (const std::string& key : card["values"].getMemberNames()) {
        EXPECT_EQ(std::stof(card["values"][key].asString()), (*last)["values"][key].asFloat())
            << key << " shows " << card["values"][key].asString();
    }

    // Every active signal, code, name and text exactly as the host printed
    // them: the controller's alarms and the host's own communication loss.
    std::set<Alarm> shown;
    for (const Json::Value& a : card["alarms"])
        shown.insert({a[0].asString(), a[1].asString(), a[2].asString()});
    const std::set<Alarm> active = active_signals(lines);
    EXPECT_EQ(shown, active);
    EXPECT_EQ(active.count({"H0001", "通信中断", "设备通信中断"}), 1U);
    EXPECT_GE(active.size(), 2U) << "the scenario raises the controller's own alarms too";

    // The controller's own alarm list, still there after the loss: the
    // scenario's texts in its order, active where the text is marked so.
    const Json::Value scenario = test_support::json_file(e2e::scenario_path("steady.json"));
    ASSERT_EQ(card["alarmList"].size(), scenario["alarms"].size());
    for (Json::ArrayIndex i = 0; i < scenario["alarms"].size(); ++i) {
        const std::string text = scenario["alarms"][i].asString();
        EXPECT_EQ(card["alarmList"][i][0].asString(), text);
        EXPECT_EQ(card["alarmList"][i][1].asBool(), text.front() == '!') << text;
    }

    // The plot of the first shown key: one point per stored round, those
    // read from the history and those added live alike.
    ASSERT_EQ(card["plots"].size(), 1U);
    EXPECT_EQ(card["plots"][0][0].asString(), "battery_voltage");
    std::size_t rows = 0;
    for (const test_support::HistoryRow& row : test_support::history_rows(rig.database()))
        rows += row.data_id == 4242;
    EXPECT_EQ(card["plots"][0][1].asUInt(), rows);
    EXPECT_EQ(rows, (*last)["stats"]["completed"].asUInt());

    EXPECT_EQ(browser.page_errors(), std::vector<std::string>{}) << "nothing failed or was blocked";
    EXPECT_NE(card["database"].asString().find("KiB"), std::string::npos);
    EXPECT_EQ(card["upstream"].asString(), "off");
}

// What the summary at the top and the cards' order show, from the DOM.
constexpr const char* kSiteView = R"((() => ({
  order: [...document.querySelectorAll('#devices [data-device]')].map((c) => c.dataset.device),
  counts: Object.fromEntries([...document.querySelectorAll('#summary [data-count]')]
    .map((n) => [n.dataset.count, Number(n.dataset.value)])),
  failed: document.querySelector('#summary [data-count="failed"]').textContent,
  headings: [...document.querySelectorAll('#devices .line-heading')].map((h) => h.textContent),
  checks: [...document.querySelectorAll('#devices .check')].map((p) => p.textContent),
  lines: [...document.querySelectorAll('#lines [data-line]')].map((b) => [b.dataset.line,
    b.dataset.state, b.querySelector('h3').textContent, Object.fromEntries([...b.querySelectorAll('dt')]
      .map((dt) => [dt.textContent, dt.nextElementSibling.textContent]))]),
  lineRowsOnCards: [...document.querySelectorAll('#devices .health dt')]
    .filter((dt) => ['state', 'stray bytes', 'reopened', 'holds'].includes(dt.textContent)).length,
}))())";

// Controllers that stop answering count as not communicating in the site's
// summary, and their cards come first although they are configured last,
// saying what to check since their line works; each card's line counts are
// headed as that device's own, and each line's own state is shown once, in
// a block of its own naming the devices on it.
TEST_F(StatusPageE2e, CountsSilentControllersAsNotCommunicatingAndPutsTheirCardsFirst) {
    rig.start_simulator(e2e::scenario_path("steady.json"));
    // A steady round takes 7 requests: two rounds, then silence, at two
    // addresses on one line.
    e2e::Controller muted({"--scenario", e2e::scenario_path("steady.json"), "--mute-after", "14",
                           "--slave", "1", "--slave", "2"});
    ASSERT_NO_FATAL_FAILURE(start_host("", [&](Json::Value& config) {
        Json::Value line = config["lines"][0];
        line["name"] = "cable-2";
        line["port"] = muted.port();
        config["lines"].append(line);
        Json::Value device = config["devices"][0];
        device["name"] = "genset-2";
        device["line"] = "cable-2";
        device["data_id"] = 4243;
        config["devices"].append(device);
        device["name"] = "genset-3";
        device["data_id"] = 4244;
        device["address"] = 2;
        config["devices"].append(device);
    }));

    e2e::HeadlessBrowser browser(1280, 900);
    browser.open(page());
    ASSERT_TRUE(browser.wait_for(std::string(kPolling) + R"( && ['genset-2', 'genset-3'].every(
        (d) => document.querySelector(`[data-device="${d}"]`)?.dataset.state === 'comm_lost'))",
                                 Clock::now() + 20s))
        << browser.evaluate(kText).asString();
    const Json::Value site = browser.evaluate(kSiteView);
    EXPECT_EQ(host->stop(), 0);

    EXPECT_EQ(site["order"], test_support::json_value(R"(["genset-2", "genset-3", "genset"])"));
    EXPECT_EQ(site["counts"]["polling"].asInt(), 1);
    EXPECT_EQ(site["counts"]["failed"].asInt(), 2);
    EXPECT_EQ(site["counts"]["disabled"].asInt(), 0);
    EXPECT_EQ(site["failed"].asString(), "2 of 3 not communicating");
    EXPECT_EQ(site["headings"],
              test_support::json_value(R"(["this device on line cable-2",
                  "this device on line cable-2", "this device on line cable"])"));
    for (const int address : {1, 2}) {
        EXPECT_EQ(site["checks"][address - 1].asString(),
                  "what to check: the controller's address (" + std::to_string(address) +
                      "), the wiring to it and its line settings (9600 8N1)");
    }
    EXPECT_EQ(site["checks"][2].asString(), "") << "nothing to check on a polling device";
    // One block per line, its devices named; no card repeats the line's state.
    ASSERT_EQ(site["lines"].size(), 2U) << site["lines"];
    for (const auto& [index, name, devices] :
         {std::tuple<int, const char*, const char*>{0, "cable", "genset"},
          {1, "cable-2", "genset-2, genset-3"}}) {
        const Json::Value& line = site["lines"][index];
        EXPECT_EQ(line[0].asString(), name);
        EXPECT_EQ(line[1].asString(), "up") << "the line works: only the controllers are silent";
        EXPECT_EQ(line[2].asString(), std::string("line ") + name);
        EXPECT_EQ(line[3]["devices"].asString(), devices);
        EXPECT_EQ(line[3]["settings"].asString(), "9600 8N1");
    }
    EXPECT_EQ(site["lineRowsOnCards"].asInt(), 0);
    // Every signal active at the end of the host's output, of both devices.
    std::set<std::pair<std::string, std::string>> active;
    for (const Json::Value& l : rig.host_lines()) {
        if (l["type"] != "signal") continue;
        const std::pair<std::string, std::string> signal{l["device"].asString(),
                                                         l["key"].asString()};
        if (l["change"] == "raise") {
            active.insert(signal);
        } else {
            active.erase(signal);
        }
    }
    EXPECT_EQ(site["counts"]["alarms"].asUInt(), active.size());
    EXPECT_GE(active.size(), 4U) << "the controllers' own alarms and two communication losses";
}

// The first plot's labels as drawn: each one's rendered font size (its CSS
// size times the SVG's scale on the screen), and the ticks.
constexpr const char* kPlotLabels = R"((() => {
  const svg = document.querySelector('[data-device="genset"] svg[data-points]');
  const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
  const size = (t) => parseFloat(getComputedStyle(t).fontSize) * scale;
  return {
    width: svg.getBoundingClientRect().width,
    smallest: Math.min(...[...svg.querySelectorAll('text')].map(size)),
    values: [...svg.querySelectorAll('.value-tick')].map((t) => Number(t.textContent)),
    times: [...svg.querySelectorAll('.time-tick')].map((t) => Number(t.dataset.t)),
    // Each value grid line and threshold line: its value and its height.
    grid: [...svg.querySelectorAll('line.grid[data-value]')]
      .map((l) => [Number(l.dataset.value), l.y1.baseVal.value]),
    thresholds: Object.fromEntries([...svg.querySelectorAll('line.threshold')]
      .map((l) => [l.dataset.bound, [Number(l.dataset.value), l.y1.baseVal.value]])),
  };
})())";

// On a phone (390×844) the plot's labels are drawn at 10 px or more, its
// time ticks fall on whole minutes, several value ticks are evenly spaced,
// and the battery's configured bounds are lines at their height on that scale.
TEST_F(StatusPageE2e, DrawsPlotLabelsLegibleOnAPhoneWithRoundTicksAndThresholdLines) {
    rig.start_simulator(e2e::scenario_path("steady.json"));
    ASSERT_NO_FATAL_FAILURE(start_host(""));
    e2e::HeadlessBrowser browser(390, 844);
    browser.open(page());
    ASSERT_TRUE(browser.wait_for(std::string(kPolling) + " && " + kPoints + " >= 2",
                                 Clock::now() + 20s))
        << browser.evaluate(kText).asString();
    const Json::Value labels = browser.evaluate(kPlotLabels);
    EXPECT_EQ(host->stop(), 0);

    EXPECT_LE(labels["width"].asDouble(), 390);
    EXPECT_GE(labels["smallest"].asDouble(), 10) << "px";
    ASSERT_GE(labels["values"].size(), 3U);
    const double step = labels["values"][1].asDouble() - labels["values"][0].asDouble();
    EXPECT_GT(step, 0);
    for (Json::ArrayIndex i = 1; i < labels["values"].size(); ++i) {
        EXPECT_NEAR(labels["values"][i].asDouble() - labels["values"][i - 1].asDouble(), step,
                    step / 1000);
    }
    ASSERT_GE(labels["times"].size(), 1U);
    for (const Json::Value& t : labels["times"]) EXPECT_EQ(t.asInt64() % 60, 0) << t.asInt64();

    // The height a value has on the plot, from the first and the last grid line.
    const Json::Value& grid = labels["grid"];
    ASSERT_GE(grid.size(), 2U);
    const Json::Value& top = grid[grid.size() - 1];
    const auto height_of = [&](double value) {
        return grid[0][1].asDouble() + (value - grid[0][0].asDouble()) /
                                           (top[0].asDouble() - grid[0][0].asDouble()) *
                                           (top[1].asDouble() - grid[0][1].asDouble());
    };
    const Json::Value bounds = page_settings().device_extra["thresholds"]["ZET40_battery"];
    ASSERT_EQ(labels["thresholds"].getMemberNames(), (std::vector<std::string>{"high", "low"}));
    for (const char* bound : {"low", "high"}) {
        const Json::Value& line = labels["thresholds"][bound];
        EXPECT_EQ(line[0].asDouble(), bounds[bound].asDouble()) << bound;
        EXPECT_NEAR(line[1].asDouble(), height_of(bounds[bound].asDouble()), 0.2) << bound;
    }
}

// Holds back every event the page's stream delivers until the test calls
// releaseEvents(); heldEvents() says how many wait.
constexpr const char* kHeldEvents = R"((() => {
  const Real = window.EventSource;
  const queue = [];
  let held = true;
  window.heldEvents = () => queue.length;
  window.releaseEvents = () => { held = false; queue.splice(0).forEach((deliver) => deliver()); };
  window.EventSource = class extends Real {
    addEventListener(name, listener) {
      super.addEventListener(name, (e) => (held ? queue.push(() => listener(e)) : listener(e)));
    }
  };
})())";

// The environment variable for as long as the object lives.
struct ScopedEnv {
    ScopedEnv(const char* variable, const char* value) : name(variable) {
        const char* old = getenv(name);
        if (old != nullptr) before = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (before) {
            setenv(name, before->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    const char* name;
    std::optional<std::string> before;
};

// Until the host's state arrives the page says it is loading and shows
// nothing that could pass for a value; then every time on it is the host's
// local time, labelled with the host's zone, not the browser's.
TEST_F(StatusPageE2e, SaysItIsLoadingThenShowsTheHostsLocalTimeWithItsZone) {
    rig.start_simulator(e2e::scenario_path("steady.json"));
    {
        const ScopedEnv host_zone("TZ", "XST-8");  // 8 h ahead of UTC
        ASSERT_NO_FATAL_FAILURE(start_host(""));
    }
    const ScopedEnv browser_zone("TZ", "UTC0");
    e2e::HeadlessBrowser browser(1280, 900);
    browser.run_before_each_page(kHeldEvents);
    browser.open(page());
    ASSERT_TRUE(browser.wait_for("heldEvents() > 0", Clock::now() + 10s));
    const Json::Value loading = browser.evaluate(R"((() => ({
      loading: document.body.classList.contains('loading'),
      text: document.body.innerText,
      badge: document.getElementById('connection').textContent,
    }))())");
    EXPECT_TRUE(loading["loading"].asBool());
    EXPECT_NE(loading["text"].asString().find("Loading the site's state from the host"),
              std::string::npos)
        << loading["text"].asString();
    EXPECT_EQ(loading["badge"].asString(), "loading");
    EXPECT_EQ(loading["text"].asString().find("–"), std::string::npos)
        << "no dash in place of a value yet:\n" << loading["text"].asString();

    browser.evaluate("releaseEvents()");
    ASSERT_TRUE(browser.wait_for(kPolling, Clock::now() + 10s)) << browser.evaluate(kText).asString();
    const Json::Value shown = browser.evaluate(R"((() => ({
      loading: document.body.classList.contains('loading'),
      zone: document.getElementById('zone').textContent,
      clock: document.getElementById('host-time').textContent,
      // The host's clock as the page shows it, less UTC now, in seconds.
      ahead: (Date.parse(document.getElementById('host-time').textContent.replace(' ', 'T') + 'Z')
              - Date.now()) / 1000,
    }))())");
    EXPECT_EQ(host->stop(), 0);
    EXPECT_FALSE(shown["loading"].asBool());
    EXPECT_EQ(shown["zone"].asString(), "UTC+08:00");
    EXPECT_NEAR(shown["ahead"].asDouble(), 8 * 3600, 5) << shown["clock"].asString();
}

// A record restored from the cache, three hours old (the host was down that
// long) with the controller silent now: the card says it is restored and
// when it was measured, in the host's local time and zone, never as a new
// round.
TEST_F(StatusPageE2e, SaysARestoredRecordComesFromTheCacheWithTheTimeItWasMeasured) {
    rig.start_simulator(e2e::scenario_path("steady.json"));
    ASSERT_EQ(rig.run_host({"--config", rig.write_config(page_settings()), "--rounds", "1"}, 20s)
                  .exit_code,
              0);
    const std::time_t measured = std::time(nullptr) - 3 * 3600;
    std::tm utc{};
    gmtime_r(&measured, &utc);
    char stored[32];
    std::strftime(stored, sizeof stored, "%Y-%m-%dT%H:%M:%SZ", &utc);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(rig.database().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, ("UPDATE cache SET time = '" + std::string(stored) + "';").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    rig.stop_simulator();
    {
        const ScopedEnv host_zone("TZ", "XST-8");  // 8 h ahead of UTC
        ASSERT_NO_FATAL_FAILURE(start_host(""));
    }
    const std::time_t ahead = measured + 8 * 3600;
    std::tm local{};
    gmtime_r(&ahead, &local);
    char shown[32];
    std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &local);

    e2e::HeadlessBrowser browser(1280, 900);
    browser.open(page());
    const std::string age = "document.querySelector('[data-device=\"genset\"] .age').textContent";
    ASSERT_TRUE(browser.wait_for(age + ".startsWith('restored')", Clock::now() + 10s))
        << browser.evaluate(kText).asString();
    EXPECT_EQ(browser.evaluate(age).asString(),
              "restored from the cache, measured at " + std::string(shown) + " UTC+08:00 (3 h ago)");
    EXPECT_EQ(host->stop(), 0);
}

// A host that stops answering (SIGSTOP: its sockets stay open, so the
// browser sees no error) is shown as gone once the page has heard nothing
// for 37.5 s on its own clock, and as back once the host goes on.
TEST_F(StatusPageE2e, GreysEveryValueAfterASilenceOf37AndAHalfSecondsAndRecovers) {
    rig.start_simulator(e2e::scenario_path("steady.json"));
    ASSERT_NO_FATAL_FAILURE(start_host(""));
    e2e::HeadlessBrowser browser(1280, 900);
    browser.run_before_each_page(kPageClock);
    browser.open(page());
    const std::string live =
        std::string(kPolling) +
        R"( && !document.querySelector('[data-device="genset"]').classList.contains('stale-values'))";
    ASSERT_TRUE(browser.wait_for(live, Clock::now() + 20s)) << browser.evaluate(kText).asString();

    // Resumed however the test ends: a stopped host cannot be stopped.
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{host->pid()};
    ASSERT_EQ(kill(host->pid(), SIGSTOP), 0);
    // At most 35.5 s of silence by the next look (33 s ahead, the 1.5 s
    // waited, at most a round's 1 s since the last event): not yet.
    browser.evaluate("advancePageClock(33000)");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(browser.evaluate(live).asBool()) << browser.evaluate(kText).asString();
    // 38 s and more: gone at the next look, a second later at most.
    browser.evaluate("advancePageClock(5000)");
    EXPECT_TRUE(browser.wait_for(kNoConnection, Clock::now() + 3s))
        << browser.evaluate(kText).asString();

    ASSERT_EQ(kill(host->pid(), SIGCONT), 0);
    EXPECT_TRUE(browser.wait_for(live, Clock::now() + 15s)) << browser.evaluate(kText).asString();
    EXPECT_FALSE(browser.evaluate(kNoConnection).asBool());
    EXPECT_EQ(host->stop(), 0);
}

// The page's files load without the token, its answers do not: a page
// opened without it, or with a wrong one, says so at once instead of
// waiting for a connection that cannot come; the host's start line says
// the token is needed.
TEST_F(StatusPageE2e, SaysAtOnceWhenItsTokenIsMissingOrWrongAndPassesTheRightOneOn) {
    rig.start_simulator(e2e::scenario_path("steady.json"));
    ASSERT_NO_FATAL_FAILURE(start_host(kToken));
    EXPECT_NE(test_support::slurp(rig.file("host.err"))
                  .find("status page on http://127.0.0.1:" + std::to_string(port) +
                        "/?token=TOKEN (TOKEN: the text of \"http.token_file\")\n"),
              std::string::npos)
        << test_support::slurp(rig.file("host.err"));

    const std::string refused =
        "document.getElementById('problem').textContent === 'access token missing or wrong: "
        "open the address the host printed, with ?token='";
    const std::string values_shown =
        R"(document.querySelector('[data-device="genset"] td[data-key="rpm"]')
             ?.textContent === '1500')";
    struct Case {
        std::string query;
        std::string shows;
        std::chrono::seconds within;
    };
    e2e::HeadlessBrowser browser(1280, 900);
    for (const Case& c : {
             Case{"", refused, 2s},
             Case{"?token=site-7-shut", refused, 2s},
             Case{std::string("?token=") + kToken,
                  values_shown + " && document.getElementById('problem').hidden", 10s},
         }) {
        SCOPED_TRACE(c.query);
        browser.open(page(c.query));
        EXPECT_TRUE(browser.wait_for(c.shows, Clock::now() + c.within))
            << browser.evaluate(kText).asString();
        if (c.query != std::string("?token=") + kToken) continue;
        // The download link carries the plotted key, the window and the token.
        const Json::Value download = browser.evaluate(kDownload);
        const std::string href = download["href"].asString();
        EXPECT_EQ(href.rfind("/api/history.csv?data_id=", 0), 0U) << href;
        for (const std::string& part :
             {std::string("&keys=battery_voltage&"), std::string("&seconds=3600&"),
              "&token=" + std::string(kToken)})
            EXPECT_NE(href.find(part), std::string::npos) << part << " in " << href;
        EXPECT_EQ(download["status"].asInt(), 200) << href;
        EXPECT_EQ(download["disposition"].asString().rfind("attachment; filename=\"history-", 0),
                  0U)
            << download["disposition"].asString();
        EXPECT_EQ(download["header"].asString(), "time,battery_voltage");
    }
    EXPECT_EQ(host->stop(), 0);
}

// The plot of the first shown key as drawn, and the history's answer for
// the same key and window, asked by the page itself.
constexpr const char* kPlotAndHistory = R"((async () => {
  const svg = document.querySelector('[data-device="genset"] svg[data-points]');
  const link = new URL(document.querySelector('[data-device="genset"] a.download').href);
  link.pathname = '/api/history';
  const history = await (await fetch(link)).json();
  const times = history.times.filter((t, i) => history.series.battery_voltage[i] !== null);
  return {
    plot: [Number(svg.dataset.points), Number(svg.dataset.first), Number(svg.dataset.last)],
    history: [times.length, times[0], times[times.length - 1]],
  };
})())";

// A controller whose communication is lost and found every few seconds (its
// simulator muted, then answering again), on a page whose first events wait
// until after its history is asked for: after about a minute the plot holds
// the history's rounds for its window, no more and no fewer.
TEST_F(StatusPageE2e, PlotsTheHistorysRoundsWhileTheDevicesCommunicationComesAndGoes) {
    e2e::Controller flapping({"--scenario", e2e::scenario_path("steady.json")});
    ASSERT_NO_FATAL_FAILURE(start_host("", [&](Json::Value& config) {
        config["lines"][0]["port"] = flapping.port();
    }));
    e2e::HeadlessBrowser browser(1280, 900);
    browser.run_before_each_page(kHeldEvents);
    browser.open(page());
    // Rounds come while the page waits (the state, then a device and a host
    // event a round): their events reach it with its history answer on the way.
    ASSERT_TRUE(browser.wait_for("heldEvents() >= 7", Clock::now() + 15s));
    browser.evaluate("releaseEvents()");

    // The plan: 3 s muted, 4 s answering, over and over for 42 s.
    const Clock::time_point plan_end = Clock::now() + 42s;
    while (Clock::now() < plan_end) {
        flapping.restart_simulator({"--mute-after", "0"});
        std::this_thread::sleep_for(3s);
        flapping.restart_simulator();
        std::this_thread::sleep_for(4s);
    }
    // Silent at the end, so that no round comes between the two readings.
    flapping.restart_simulator({"--mute-after", "0"});
    ASSERT_TRUE(browser.wait_for(R"(document.querySelector('[data-device="genset"]')
                                      .dataset.state === 'comm_lost')",
                                 Clock::now() + 15s))
        << browser.evaluate(kText).asString();
    const Json::Value seen = browser.evaluate(kPlotAndHistory);
    EXPECT_EQ(host->stop(), 0);

    unsigned raised = 0;
    unsigned cleared = 0;
    for (const Json::Value& l : rig.host_lines()) {
        if (l["type"] != "signal" || l["key"] != "host.comm_lost") continue;
        ++(l["change"] == "raise" ? raised : cleared);
    }
    EXPECT_GE(cleared, 4U) << "the state flipped too seldom to tell";
    EXPECT_EQ(raised, cleared + 1);
    EXPECT_GE(seen["history"][0].asUInt(), 20U) << seen;
    EXPECT_EQ(seen["plot"], seen["history"]) << "points, first and last time";
    EXPECT_EQ(browser.page_errors(), std::vector<std::string>{});
}

}  // namespace
