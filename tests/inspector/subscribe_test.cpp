// varnok-inspect --subscribe against a real mosquitto broker on a free
// loopback port: record messages for two sites, made from the real record of
// the fixed round (record_fixture), published with mosquitto_pub at QoS 1.
// Each object shown must be what --file shows for the same record, plus the
// message's site, seq and replayed; duplicates are dropped, a malformed
// message is one line on standard error. Every suite here has "Broker" in
// its name: CTest runs them under the label mqtt.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drivers/varnok/varnok_data.h"
#include "monitor/upstream/upstream_message.h"
#include "tests/inspector/inspector_rig.h"
#include "tests/support/broker.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/skip_or_fail.h"
#include "tools/varnok-inspect/fleet_message.h"

namespace {

using namespace inspector_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Turns the build's macro into a run-time value: the broker tests compile in both kinds of build,
// and BrokerTest::SetUp decides whether they run. The macro has to be defined as a number, 0 for a
// build without --subscribe.
bool subscribe_built_in() {
    return VARNOK_INSPECT_SUBSCRIBE != 0;
}

using Login = test_support::BrokerLogin;
using test_support::free_tcp_port;
using test_support::slurp;
using test_support::wait_for_text;

// The record of the fixed round, as record_fixture writes it.
Record fixture_record() {
    // The tool runs once per test process, at the first call; later calls copy the stored bytes.
    // If the lambda throws, the static stays uninitialised and the next call runs the tool again.
    static const Record record = [] {
        const std::string dir = testing::TempDir();
        // The process id keeps test processes running side by side from writing to the same file.
        const std::string out = dir + "/inspector_fixture_" + std::to_string(getpid()) + ".bin";
        test_support::ChildProcess tool({RECORD_FIXTURE}, out, "/dev/null");
        const std::optional<int> status = tool.wait(seconds(20));
        const std::string bytes = slurp(out);
        // Removed before the checks, so a failed run leaves no file behind either.
        std::remove(out.c_str());
        // An empty status means the tool did not end within 20 s, so it is tested before it is
        // dereferenced. The size must match exactly, because record_for writes into the bytes at
        // an offset of Varnok_Data_t.
        if (!status || *status != 0 || bytes.size() != sizeof(Varnok_Data_t))
            throw std::runtime_error("record_fixture gave no record");
        return Record(bytes.begin(), bytes.end());
    }();
    return record;
}

// The fixture's record for a data id, its rpm a mark of its own.
Record record_for(std::uint32_t data_id, std::uint16_t mark) {
    // Works on a copy, so the shared fixture record stays as it was.
    Record r = fixture_record();
    set_data_id(r, data_id);
    // The record is a plain run of bytes, so the mark is copied in rather than assigned through a
    // struct pointer. It fills two bytes at the rpm field, in the byte order of this machine, and
    // comes back as the object's rpm: mark 2 is shown as "rpm" 2.
    std::memcpy(r.data() + offsetof(Varnok_Data_t, rpm), &mark, sizeof mark);
    return r;
}

// A record message as the host sends it: its own encoder.
std::string record_message(std::uint32_t seq, bool replayed, const Record& record,
                           unsigned type = kGensetRecordType) {
    return monitor::record_payload(seq, static_cast<int>(type), replayed, record);
}

// Site plant-7 and data id 101 give smd/plant-7/101/record, which the default filter
// smd/+/+/record matches.
std::string topic_of(const std::string& site, std::uint32_t data_id,
                     const std::string& prefix = "smd") {
    return prefix + "/" + site + "/" + std::to_string(data_id) + "/record";
}

// Fixture for the tests that run the inspector against a broker. A test calls start_broker first,
// then starts an inspector, publishes, and ends with finish, which collects the exit code and both
// outputs. start_broker is separate from SetUp because the tests differ in the login they need,
// and some need no broker at all.
class BrokerTest : public InspectorTest {
protected:
    void SetUp() override {
        if (!subscribe_built_in()) {
            test_support::skip_or_fail(
                "--subscribe is not built in (no libmosquitto-dev when varnok-inspect was built)");
            // skip_or_fail cannot end this method, so the return does: the base class is not set
            // up for a test whose body will not run.
            return;
        }
        InspectorTest::SetUp();
    }

    // A mosquitto broker on a free loopback port: anonymous clients, or only
    // the given user. No persistence: sessions live as long as one run.
    void start_broker(std::optional<Login> login = std::nullopt) {
        // The broker's files go under the test's own path. The port is not known here; address()
        // asks the broker for it afterwards.
        broker_ = std::make_unique<test_support::Broker>(
            path(""), 0, test_support::BrokerSettings{std::move(login), false, std::nullopt});
        broker_->start();
    }
    // Valid only after start_broker: until then broker_ is null, and address() depends on it too.
    test_support::Broker& broker() { return *broker_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(broker_->port()); }

    // Starts varnok-inspect --subscribe (its output in run-N.out and
    // run-N.err).
    std::unique_ptr<test_support::ChildProcess> launch_inspector(
        const std::vector<std::string>& args) {
        // Counted before the paths are built, so the first run writes run-1.out and run-1.err.
        // out_path() and err_path() then mean the latest run: finish an inspector before launching
        // the next, or finish would read the wrong files.
        ++runs_;
        std::vector<std::string> argv{VARNOK_INSPECT, "--subscribe", address()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<test_support::ChildProcess>(argv, out_path(), err_path());
    }

    // Starts it and waits until it says it is subscribed to `filter`.
    std::unique_ptr<test_support::ChildProcess> start_inspector(
        const std::vector<std::string>& args, const std::string& filter = "smd/+/+/record") {
        auto child = launch_inspector(args);
        // A new session gets only what is published after its subscription, so a test must not
        // publish before this line has appeared. EXPECT is used because gtest's ASSERT macros need
        // a function returning void; after a failure the child is still handed back.
        EXPECT_TRUE(
            wait_for_text(err_path(), "subscribed to " + filter + "\n", seconds(10), child.get()))
            << slurp(err_path());
        return child;
    }

    // Waits for the inspector's end (it must come within 20 s).
    Output finish(test_support::ChildProcess& child) const {
        // The outputs are read only after the wait, when a child that has ended can add nothing
        // more. On a timeout the exit code becomes -1, which no ended process reports, so a test's
        // check of the code fails as well.
        const std::optional<int> status = child.wait(seconds(20));
        EXPECT_TRUE(status.has_value()) << "varnok-inspect did not end: " << slurp(err_path());
        return {status.value_or(-1), slurp(out_path()), slurp(err_path())};
    }

    std::string out_path() const { return path("run-" + std::to_string(runs_) + ".out"); }
    std::string err_path() const { return path("run-" + std::to_string(runs_) + ".err"); }

private:
    // Null until start_broker. The inspectors are locals of the test bodies, so they are destroyed
    // before the fixture and with it the broker.
    std::unique_ptr<test_support::Broker> broker_;
    // Number of inspectors launched by this test, and the N in the names of the latest run's
    // output files.
    unsigned runs_ = 0;
};

// What the stream holds and what must come out of it.
struct Sent {
    std::string site;
    std::uint32_t data_id;
    // Repeats across sites and data ids, so it tells a duplicate only together with both of them.
    std::uint32_t seq;
    bool replayed;
    Record record;
    // Set by hand in fleet_stream, as the expected result; it is never sent.
    bool shown;  // false: a duplicate
};

// Two sites, the same data id in both with the same sequence numbers, a
// duplicate resent flagged replayed, an older record late, a replayed one
// that is new; a malformed message (after the duplicates) that is skipped.
std::vector<Sent> fleet_stream() {
    // The last number given to record_for marks the record. The two duplicates repeat the marks 3
    // and 1 of their originals, so they differ from them only in the replayed flag. The second
    // entry shares data id and sequence number with the first but comes from another site, so it
    // must be shown. Five of the seven entries are shown; the totals the test expects rest on
    // that.
    return {
        {"plant-7", 101, 1, false, record_for(101, 1), true},
        {"plant-9", 101, 1, false, record_for(101, 2), true},
        {"plant-7", 101, 2, false, record_for(101, 3), true},
        {"plant-7", 101, 2, true, record_for(101, 3), false},
        {"plant-7", 101, 1, true, record_for(101, 1), false},
        {"plant-9", 102, 7, true, record_for(102, 4), true},
        {"plant-9", 101, 2, false, record_for(101, 5), true},
    };
}
// With 4, the malformed message goes out after entries 0 to 3 and before entry 4. It must stay
// below the stream's size, or publish_fleet would never send it.
constexpr std::size_t kMalformedAfter = 4;  // published after this many of the stream
const std::string kMalformedTopic = "smd/plant-9/102/record";

void publish_fleet(test_support::Broker& broker, const std::vector<Sent>& stream) {
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // The 100 bytes are the length that the expected error line names.
        if (i == kMalformedAfter) broker.publish(kMalformedTopic, std::string(100, 'x'));
        const Sent& s = stream[i];
        broker.publish(topic_of(s.site, s.data_id), record_message(s.seq, s.replayed, s.record));
    }
}

// Keeps the order of the stream, because the test compares the output with this list by position.
std::vector<Sent> shown_of(const std::vector<Sent>& stream) {
    std::vector<Sent> shown;
    for (const Sent& s : stream) {
        if (s.shown) shown.push_back(s);
    }
    return shown;
}

// The semicolon matters: the closing summary also says "skipped", but as "1 message skipped", and
// must not be counted as a skipped message's line.
std::vector<std::string> skip_lines(const std::string& err) {
    std::vector<std::string> out;
    for (const std::string& line : text_lines(err)) {
        if (line.find("; skipped") != std::string::npos) out.push_back(line);
    }
    return out;
}

// The parameter chooses the output: true for --csv, false for JSON lines.
class BrokerFleet : public BrokerTest, public testing::WithParamInterface<bool> {};

// Shows the same records by two routes, from the broker and from a file, and compares the outputs
// line by line. The file run supplies the expected values of the fields, so the test itself has to
// know only the origin of each record.
TEST_P(BrokerFleet, EveryNewRecordOfEverySiteAsTheFileShowsItWithItsOrigin) {
    const bool csv = GetParam();
    start_broker();
    const std::vector<Sent> stream = fleet_stream();
    const std::vector<Sent> shown = shown_of(stream);
    // The count is 5, the records shown, not the 8 messages sent. If duplicates or the malformed
    // message counted, the run would end early. The last entry of the stream is a shown one, so
    // the run cannot end before everything ahead of it has been handled.
    std::vector<std::string> args{"--count", std::to_string(shown.size())};
    if (csv) args.emplace_back("--csv");
    const auto inspector = start_inspector(args);
    publish_fleet(broker(), stream);
    const Output run = finish(*inspector);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    std::vector<Record> records;
    for (const Sent& s : shown) records.push_back(s.record);
    // The file holds only the records that must be shown, in the same order, so row numbers agree
    // as well.
    std::vector<std::string> file_args{"--file", write_records(records)};
    if (csv) file_args.emplace_back("--csv");
    const Output file = inspect(file_args);
    ASSERT_EQ(file.exit_code, 0) << file.err;

    if (csv) {
        const std::vector<std::string> lines = text_lines(run.out);
        const std::vector<std::string> file_lines = text_lines(file.out);
        // One header line and five records make six lines. The sizes are asserted because the loop
        // uses one index for both lists.
        ASSERT_EQ(lines.size(), shown.size() + 1) << run.out;
        ASSERT_EQ(file_lines.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::vector<std::string> cells = split_csv_line(lines[i]);
            const std::vector<std::string> file_cells = split_csv_line(file_lines[i]);
            // The ranges below start at cells 4 and 3; a shorter line would put their iterators
            // past the end.
            ASSERT_GE(cells.size(), 4U) << lines[i];
            ASSERT_GE(file_cells.size(), 3U) << file_lines[i];
            // row, then the origin: the file's stored_data_id and
            // stored_time, the broker's site, seq and replayed.
            EXPECT_EQ(cells[0], file_cells[0]);
            // Cells 1 to 3, the end being exclusive.
            const std::vector<std::string> origin(cells.begin() + 1, cells.begin() + 4);
            if (i == 0) {
                EXPECT_EQ(origin, (std::vector<std::string>{"site", "seq", "replayed"}));
            } else {
                const Sent& s = shown[i - 1];
                EXPECT_EQ(origin, (std::vector<std::string>{s.site, std::to_string(s.seq),
                                                            s.replayed ? "true" : "false"}));
            }
            // The subscription has three origin columns after row and the file two, so the common
            // fields start at cell 4 in one and cell 3 in the other. The header line goes through
            // this check too, which compares the column names.
            EXPECT_EQ(std::vector<std::string>(cells.begin() + 4, cells.end()),
                      std::vector<std::string>(file_cells.begin() + 3, file_cells.end()))
                << "line " << i;
        }
    } else {
        const std::vector<Json::Value> objects = json_lines(run.out);
        const std::vector<Json::Value> file_objects = json_lines(file.out);
        ASSERT_EQ(objects.size(), shown.size()) << run.out;
        ASSERT_EQ(file_objects.size(), shown.size());
        for (std::size_t i = 0; i < objects.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            // A copy, because the origin members are taken out of it before the whole-object
            // comparison.
            Json::Value object = objects[i];
            EXPECT_EQ(object["site"].asString(), shown[i].site);
            EXPECT_EQ(object["data_id"].asUInt(), shown[i].data_id);
            EXPECT_EQ(object["seq"].asUInt(), shown[i].seq);
            // asBool would also convert a number, so the type is checked on its own.
            ASSERT_TRUE(object["replayed"].isBool());
            EXPECT_EQ(object["replayed"].asBool(), shown[i].replayed);
            for (const char* origin : {"site", "seq", "replayed"}) object.removeMember(origin);
            EXPECT_EQ(object, file_objects[i]);  // row, data_id and every field
        }
    }

    // The duplicates are dropped without such a line; only the malformed message gets one.
    const std::vector<std::string> skipped = skip_lines(run.err);
    ASSERT_EQ(skipped.size(), 1U) << run.err;
    EXPECT_NE(skipped[0].find(kMalformedTopic + ": 100 bytes"), std::string::npos) << skipped[0];
    EXPECT_NE(run.err.find("5 records shown, 2 duplicates dropped, 1 message skipped"),
              std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Output, BrokerFleet, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Csv" : "Json");
                         });

// The good message comes last and ends the run through --count 1, so the six bad ones have been
// handled by then. It has the same site, data id and sequence number as some of them: it is shown
// only if a skipped message is not remembered as already seen.
TEST_F(BrokerTest, EachMalformedMessageIsOneLineNamingItsTopic) {
    start_broker();
    const auto inspector = start_inspector({"--count", "1"});
    const Record record = record_for(101, 9);
    // In order: an empty payload, another record type, sequence number 0, a topic whose data id
    // differs from the record's, a topic whose data id is not a number, and a payload cut to 922
    // bytes. The checks on skipped[0] to skipped[5] follow this order.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"smd/plant-7/101/record", ""},
        {"smd/plant-7/101/record", record_message(1, false, record, 5077)},
        {"smd/plant-7/101/record", record_message(0, false, record)},
        {"smd/plant-7/102/record", record_message(1, false, record)},
        {"smd/plant-7/x1/record", record_message(1, false, record)},
        {"smd/plant-7/101/record", record_message(1, false, record).substr(0, 922)},
    };
    for (const auto& [topic, payload] : bad) broker().publish(topic, payload);
    broker().publish("smd/plant-7/101/record", record_message(1, false, record));
    const Output run = finish(*inspector);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(json_lines(run.out).size(), 1U) << run.out;

    const std::vector<std::string> skipped = skip_lines(run.err);
    ASSERT_EQ(skipped.size(), bad.size()) << run.err;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        // rfind with position 0 can match only at the start of the line, so this tests for a
        // prefix.
        EXPECT_EQ(skipped[i].rfind("varnok-inspect: " + bad[i].first + ": ", 0), 0U) << skipped[i];
    }
    EXPECT_NE(skipped[0].find("0 bytes"), std::string::npos) << skipped[0];
    EXPECT_NE(skipped[1].find("record type 5077"), std::string::npos) << skipped[1];
    EXPECT_NE(skipped[2].find("sequence number 0"), std::string::npos) << skipped[2];
    EXPECT_NE(skipped[3].find("data id 101 is not the topic's 102"), std::string::npos)
        << skipped[3];
    EXPECT_NE(skipped[4].find("data id level"), std::string::npos) << skipped[4];
    EXPECT_NE(skipped[5].find("922 bytes"), std::string::npos) << skipped[5];
    EXPECT_NE(run.err.find("1 record shown, 0 duplicates dropped, 6 messages skipped"),
              std::string::npos)
        << run.err;
}

TEST_F(BrokerTest, PrefixAndSiteNarrowTheSubscription) {
    start_broker();
    // Both options go into the filter itself, so the broker does the selecting.
    const auto inspector = start_inspector(
        {"--prefix", "fleet", "--site", "plant-7", "--count", "1"}, "fleet/plant-7/+/record");
    // The first message has the right prefix and the wrong site, the second the right site and the
    // wrong prefix; only the third fits both. The wanted one is sent last: if either of the others
    // came through, --count 1 would end the run on it and the sequence number would not be 3.
    broker().publish(topic_of("plant-9", 101, "fleet"),
                     record_message(1, false, record_for(101, 1)));
    broker().publish(topic_of("plant-7", 101, "smd"), record_message(2, false, record_for(101, 2)));
    broker().publish(topic_of("plant-7", 101, "fleet"),
                     record_message(3, false, record_for(101, 3)));
    const Output run = finish(*inspector);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json::Value> objects = json_lines(run.out);
    ASSERT_EQ(objects.size(), 1U) << run.out;
    EXPECT_EQ(objects[0]["site"].asString(), "plant-7");
    EXPECT_EQ(objects[0]["seq"].asUInt(), 3U);
    // Messages outside the filter must not reach the inspector at all, not even to be skipped.
    EXPECT_TRUE(skip_lines(run.err).empty()) << run.err;
}

// A client id: a persistent session. What arrives while the inspector is
// away waits at the broker; the record shown last before --count ended it
// was acknowledged and does not come again.
TEST_F(BrokerTest, AClientIdKeepsWhatArrivesWhileTheInspectorIsAway) {
    start_broker();
    // Both runs use the same arguments, because the broker finds the kept session by its client
    // id.
    const std::vector<std::string> args{"--client-id", "centre-test", "--count", "1"};
    {
        const auto first = start_inspector(args);
        broker().publish(topic_of("plant-7", 101), record_message(1, false, record_for(101, 1)));
        const Output run = finish(*first);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(json_lines(run.out).size(), 1U) << run.out;
    }
    // Published after the first inspector has ended and before the second starts, so only the
    // broker can have held it in between.
    broker().publish(topic_of("plant-7", 101), record_message(2, false, record_for(101, 2)));
    // The waiting record may come before the broker's SUBACK: no wait for
    // "subscribed to".
    const auto second = launch_inspector(args);
    const Output run = finish(*second);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json::Value> objects = json_lines(run.out);
    // If the first record had not been acknowledged, it would come again, and --count 1 would end
    // this run on sequence number 1 instead of 2.
    ASSERT_EQ(objects.size(), 1U) << run.out;
    EXPECT_EQ(objects[0]["seq"].asUInt(), 2U);
    EXPECT_EQ(objects[0]["rpm"].asUInt(), 2U);
}

// The broker goes away and comes back: the inspector says so once, connects
// and subscribes again, and goes on.
TEST_F(BrokerTest, ALostConnectionIsTakenUpAgain) {
    start_broker();
    const auto inspector = start_inspector({"--count", "2"});
    broker().publish(topic_of("plant-7", 101), record_message(1, false, record_for(101, 1)));
    // The first record must be out before the broker stops, so that the restart falls between the
    // two records.
    ASSERT_TRUE(wait_for_text(out_path(), "\n", seconds(10))) << slurp(err_path());
    // The broker keeps nothing across a restart, so the inspector has to subscribe again, not just
    // reconnect.
    broker().restart();
    ASSERT_TRUE(wait_for_text(err_path(), "was lost", seconds(10), inspector.get()))
        << slurp(err_path());
    // The first subscription's line and the second's.
    for (const auto deadline = Clock::now() + seconds(20);
         text_lines(slurp(err_path())).size() < 3 && Clock::now() < deadline;)
        std::this_thread::sleep_for(milliseconds(50));
    // Published after the wait for the second subscription, since the restarted broker would not
    // hold the record for a client that has not subscribed yet. If that wait runs out, the test
    // goes on and the checks below fail.
    broker().publish(topic_of("plant-7", 101), record_message(2, false, record_for(101, 2)));
    const Output run = finish(*inspector);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json::Value> objects = json_lines(run.out);
    ASSERT_EQ(objects.size(), 2U) << run.out;
    EXPECT_EQ(objects[1]["seq"].asUInt(), 2U);
    const std::vector<std::string> lines = text_lines(run.err);
    // Three lines for the two subscriptions and the loss, and one more at the end. An exact count
    // also shows that the loss is reported once, not at each attempt to reconnect.
    ASSERT_EQ(lines.size(), 4U) << run.err;
    EXPECT_EQ(lines[0], "varnok-inspect: subscribed to smd/+/+/record");
    EXPECT_EQ(lines[1].rfind("varnok-inspect: the connection to " + address() + " was lost", 0), 0U)
        << lines[1];
    EXPECT_EQ(lines[2], "varnok-inspect: subscribed to smd/+/+/record");
}

// The parameter is the signal to send.
class BrokerSignal : public BrokerTest, public testing::WithParamInterface<int> {};

TEST_P(BrokerSignal, EndsTheWatchWithExitCodeZero) {
    start_broker();
    // Without --count the inspector goes on until it is told to stop, so the signal is what ends
    // it.
    const auto inspector = start_inspector({});
    broker().publish(topic_of("plant-7", 101), record_message(1, false, record_for(101, 1)));
    // Waits until the record is written, so that the signal cannot overtake it and the summary
    // must count one record.
    ASSERT_TRUE(wait_for_text(out_path(), "\n", seconds(10))) << slurp(err_path());
    ASSERT_EQ(kill(inspector->pid(), GetParam()), 0);
    const Output run = finish(*inspector);
    // A zero exit code and the summary below show that the inspector ended in its own way, not
    // killed by the signal's default action.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(json_lines(run.out).size(), 1U) << run.out;
    EXPECT_NE(run.err.find("1 record shown, 0 duplicates dropped, 0 messages skipped"),
              std::string::npos)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, BrokerSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& p) {
                             return std::string(p.param == SIGINT ? "Sigint" : "Sigterm");
                         });

// The one user the broker accepts in the two login tests. The password is a text that no expected
// message contains, so finding it in the output means it was printed.
const Login kCentre{"centre", "pw-Only-The-Centre-Knows"};

TEST_F(BrokerTest, LogsInWithThePasswordFileAndNeverShowsIt) {
    start_broker(kCentre);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the inspector opens it. The line break must not be taken as part of the password, or the
    // login would fail.
    std::ofstream(path("centre.pw")) << kCentre.password << "\n";
    const auto inspector = start_inspector(
        {"--username", kCentre.user, "--password-file", path("centre.pw"), "--count", "1"});
    broker().publish(topic_of("plant-7", 101), record_message(1, false, record_for(101, 1)));
    const Output run = finish(*inspector);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(json_lines(run.out).size(), 1U) << run.out;
    EXPECT_EQ(run.err.find(kCentre.password), std::string::npos) << run.err;
}

TEST_F(BrokerTest, AWrongPasswordIsRefusedWithExitCodeOneAndNeverShown) {
    start_broker(kCentre);
    const std::string wrong = "pw-Not-The-Right-One";
    std::ofstream(path("wrong.pw")) << wrong << "\n";
    // The subscription never comes about, so this uses inspect, which returns when the program has
    // ended, instead of waiting for the subscribed line.
    const Output run = inspect({"--subscribe", address(), "--username", kCentre.user,
                                "--password-file", path("wrong.pw")});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("refused the connection"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // Neither the password that was tried nor the one the broker expects may appear.
    for (const std::string& secret : {wrong, kCentre.password})
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
}

TEST_F(BrokerTest, NothingListeningIsExitCodeOne) {
    // Hides the fixture's address(), which needs a broker; this test starts none.
    const std::string address = "127.0.0.1:" + std::to_string(free_tcp_port());
    const Output run = inspect({"--subscribe", address});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("cannot connect to " + address), std::string::npos) << run.err;
}

TEST_F(BrokerTest, AnUnreadablePasswordOrCaFileIsExitCodeOne) {
    const std::string missing = path("missing");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--username", "centre", "--password-file", missing},
          std::vector<std::string>{"--cafile", missing}}) {
        // No broker is started here. The expected message is about the file, so the file has to be
        // reported ahead of any failure to connect.
        std::vector<std::string> all{"--subscribe", "127.0.0.1:1"};
        all.insert(all.end(), args.begin(), args.end());
        const Output run = inspect(all);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_NE(run.err.find(missing + " cannot be read"), std::string::npos) << run.err;
    }
}

// Without libmosquitto --subscribe is refused (exit code 2) and the help says
// so; with it, the help does not.
TEST_F(InspectorTest, SubscribeIsBuiltInOrSaysItIsNot) {
    // Uses InspectorTest because BrokerTest would skip this test in the very build whose refusal
    // it checks.
    const Output help = inspect({"--help"});
    // Compares two truth values, so one line covers both builds: the note is missing from the help
    // exactly when the option is built in.
    EXPECT_EQ(help.out.find("not built into") == std::string::npos, subscribe_built_in())
        << help.out;
    // The refusal exists only in a build without the option; with it, the call below would try to
    // connect.
    if (subscribe_built_in()) return;
    const Output run = inspect({"--subscribe", "127.0.0.1"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("--subscribe is not built in"), std::string::npos) << run.err;
}

}  // namespace
