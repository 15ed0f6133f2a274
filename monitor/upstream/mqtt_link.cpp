// The upstream link over MQTT: the parts put together. The client
// (mosquitto_client.h) carries the messages on the host's event loop; the
// outbox forwarder decides which outbox messages go and which leave; the
// state requests decide when the state is published again; the goodbye
// says how a stop ends; the discovery configs are made and swept by
// Discovery. Here: the link's state, the reconnect delay, the link's own
// messages, and one line per change of state.
#include <map>
#include <set>

#include "monitor/base/backoff.h"
#include "monitor/base/host_clock.h"
#include "monitor/upstream/connection_errors.h"
#include "monitor/upstream/discovery.h"
#include "monitor/upstream/goodbye.h"
#include "monitor/upstream/mosquitto_client.h"
#include "monitor/upstream/outbox_forwarder.h"
#include "monitor/upstream/state_requests.h"
#include "monitor/upstream/upstream_link.h"
#include "monitor/upstream/upstream_message.h"

namespace monitor {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

class MqttLink final : public UpstreamLink, private ClientEvents, private GoodbyeSteps {
public:
    MqttLink(asio::io_context& io, const MqttConfig& config,
             const std::vector<DeviceConfig>& devices, UpstreamOutbox& store, ValuesSource values,
             MessageSink say, Changed changed)
        : config_(config),
          store_(store),
          values_(std::move(values)),
          say_(std::move(say)),
          changed_(std::move(changed)),
          topics_(config.topic_prefix, config.site),
          broker_(config.host + ":" + std::to_string(config.port)),
          retry_timer_(io),
          connack_timer_(io),
          sweep_timer_(io),
          backoff_(milliseconds(config.reconnect_min_ms), milliseconds(config.reconnect_max_ms)),
          client_(io, config, *this),
          forwarder_(store),
          requests_(topics_.request()),
          discovery_(config, devices) {}

    ~MqttLink() override { close(); }

    void start() override { connect(); }

    void stop() override {
        retry_timer_.cancel();
        if (state_ == State::Up) say_goodbye(*this);
        close();
        state_ = State::Stopped;
    }

    void outbox_grew() override {
        if (state_ != State::Up) return;
        if (store_.outbox_dropped() != dropped_reported_) publish_outbox();
        pump();
        client_.watch();
    }

    void comm_lost(unsigned data_id, bool lost, const std::string& reason,
                   const std::string& time) override {
        auto [it, fresh] = comm_.try_emplace(data_id, CommState{lost, reason, time});
        if (!fresh && it->second.lost == lost) return;
        it->second = {lost, reason, time};
        if (state_ != State::Up) return;
        publish_comm(data_id, it->second);
        client_.watch();
    }

    void values_changed(unsigned data_id) override {
        values_sent_.insert(data_id);
        if (state_ != State::Up) return;
        publish_values(data_id);
        client_.watch();
    }

private:
    // The broker's retained configs of this host arrive right after the
    // subscription; those heard within this time and no longer made are cleared.
    static constexpr milliseconds kDiscoverySweep{2000};

    enum class State { Down, Connecting, Up, Stopped };
    struct CommState {
        bool lost;
        std::string reason;
        std::string time;
    };

    void connect() {
        if (state_ == State::Stopped) return;
        close();
        if (std::optional<std::string> failed = client_.connect(topics_.status())) {
            lost(*failed);
            return;
        }
        state_ = State::Connecting;
        // A broker that takes the connection and never answers is as good as down.
        connack_timer_.expires_after(seconds(config_.keepalive_s));
        connack_timer_.async_wait([this, generation = generation_](const auto& ec) {
            if (!ec && generation == generation_ && state_ == State::Connecting)
                lost(no_answer_within(config_.keepalive_s));
        });
    }

    // ClientEvents: called from inside the client's steps.

    void client_connected() override {
        forwarder_.connected();
        state_ = State::Up;
        connack_timer_.cancel();
        backoff_.reset();
        say("up", {});
        client_.subscribe(topics_.request());
        publish(topics_.status(), "online", true);
        for (const auto& [data_id, comm] : comm_) publish_comm(data_id, comm);
        for (unsigned data_id : values_sent_) publish_values(data_id);
        publish_outbox();
        if (discovery_.enabled()) announce();
    }

    // The discovery configs, and a look at those the broker kept of this host.
    void announce() {
        client_.subscribe(discovery_.filter());
        for (const Discovery::Config& c : discovery_.configs()) publish(c.topic, c.payload, true);
        sweep_timer_.expires_after(kDiscoverySweep);
        sweep_timer_.async_wait([this, generation = generation_](const auto& ec) {
            if (ec || generation != generation_ || state_ != State::Up) return;
            for (const std::string& topic : discovery_.take_stale()) publish(topic, "", true);
            client_.unsubscribe(discovery_.filter());
            client_.watch();
        });
    }

    void client_published(int mid) override { forwarder_.acknowledged(mid); }

    void client_received(std::string_view topic, const void* payload, std::size_t size) override {
        switch (requests_.offer(topic, payload, size, HostClock::now().time_since_epoch())) {
            case StateRequests::Verdict::Answer: republish_state(); break;
            case StateRequests::Verdict::OtherTopic: discovery_.heard(topic, size); break;
            case StateRequests::Verdict::Ignored: break;
        }
    }

    void client_stepped() override {
        if (state_ == State::Up) pump();
    }

    void client_lost(const std::string& reason) override { lost(reason); }

    // GoodbyeSteps: the stop's last messages, blocking.

    bool send_waiting() override { return pump(); }
    void send_offline() override { publish(topics_.status(), "offline", true); }
    bool all_acknowledged() const override { return forwarder_.settled(); }
    Exchange exchange(milliseconds wait) override {
        switch (client_.exchange(wait)) {
            case MosquittoClient::Io::Progressed: return Exchange::Progressed;
            case MosquittoClient::Io::TimedOut: return Exchange::TimedOut;
            case MosquittoClient::Io::Failed: break;
        }
        return Exchange::Failed;
    }
    void disconnect(milliseconds wait) override { client_.disconnect(wait); }
    bool reconnect(milliseconds wait) override {
        forwarder_.disconnected();  // what was in flight is replayed at the next start
        return client_.connect_for_goodbye(topics_.status(), wait);
    }

    // Status, each device's communication state, its newest record (with the
    // sequence number it went out with, flagged replayed) and the outbox.
    void republish_state() {
        store_.commit_now();
        publish(topics_.status(), "online", true);
        for (const auto& [data_id, comm] : comm_) publish_comm(data_id, comm);
        for (const LastRecord& last : store_.last_records()) {
            if (last.seq == 0) continue;  // never sent: nothing to repeat
            publish(topics_.record(last.data_id),
                    record_payload(last.seq, last.type_id, true, last.record), false);
        }
        for (unsigned data_id : values_sent_) publish_values(data_id);
        publish_outbox();
    }

    // Built as it goes: its age is the round's age now.
    void publish_values(unsigned data_id) {
        publish(topics_.values(data_id), values_(data_id), true);
    }

    void publish_comm(unsigned data_id, const CommState& comm) {
        publish(topics_.comm_lost(data_id), comm_lost_payload(comm.lost, comm.reason, comm.time),
                true);
    }

    void publish_outbox() {
        const OutboxStatus status = store_.outbox_status();
        dropped_reported_ = status.dropped;
        publish(topics_.outbox(), outbox_payload(status, requests_.ignored()), true);
    }

    // The outbox in order, a window at a time. True once every committed
    // message has been handed to the client.
    bool pump() {
        return forwarder_.pump([this](const OutboxRow& row, bool replayed) {
            const bool record = row.kind == MessageKind::DeviceRecord;
            return send(record ? topics_.record(row.data_id) : topics_.signal(row.data_id),
                        record ? record_payload(row.seq, row.type_id, replayed, row.body)
                               : signal_payload(row.body, row.seq, replayed),
                        false);
        });
    }

    // One of the link's own messages, tracked until the broker has it.
    void publish(const std::string& topic, const std::string& payload, bool retain) {
        if (const std::optional<int> mid = send(topic, payload, retain)) forwarder_.sent_own(*mid);
    }

    // QoS 1. Nothing where the client refuses it: its read or write step
    // sees the loss.
    std::optional<int> send(const std::string& topic, const std::string& payload, bool retain) {
        const std::optional<int> mid = client_.publish(topic, payload, retain);
        if (mid && config_.log_messages)
            say_("mqtt: " + topic + " " + std::to_string(payload.size()) + " bytes");
        return mid;
    }

    // The connection is gone or never came: drop the client and try again later.
    void lost(const std::string& reason) {
        close();
        state_ = State::Down;
        const milliseconds delay = backoff_.next();
        say("down", reason);
        retry_timer_.expires_after(delay);
        retry_timer_.async_wait([this](const auto& ec) {
            if (!ec) connect();
        });
    }

    void close() {
        ++generation_;
        connack_timer_.cancel();
        sweep_timer_.cancel();
        client_.close();
        forwarder_.disconnected();
    }

    // One line per change of state, never one per attempt: the first reason
    // of an outage is named.
    void say(const char* state, const std::string& reason) {
        if (last_said_ == state) return;
        last_said_ = state;
        std::string line = "mqtt broker " + broker_ + ": " + state;
        if (!reason.empty())
            line += " (" + reason + "); retrying from " + std::to_string(config_.reconnect_min_ms) +
                    " ms, doubling up to " + std::to_string(config_.reconnect_max_ms) +
                    " ms; polling and storing go on";
        say_(line);
        if (changed_) changed_(broker_, state, reason);
    }

    MqttConfig config_;
    UpstreamOutbox& store_;
    ValuesSource values_;
    MessageSink say_;
    Changed changed_;
    Topics topics_;
    std::string broker_;
    HostTimer retry_timer_;
    HostTimer connack_timer_;
    HostTimer sweep_timer_;
    Backoff backoff_;
    MosquittoClient client_;
    OutboxForwarder forwarder_;
    StateRequests requests_;
    Discovery discovery_;
    State state_ = State::Down;
    unsigned generation_ = 0;  // the connack timer of an earlier connection does nothing
    std::string last_said_;
    std::uint64_t dropped_reported_ = 0;
    std::map<unsigned, CommState> comm_;
    std::set<unsigned> values_sent_;  // devices with a completed round in this run
};

}  // namespace

bool mqtt_supported() {
    return true;
}

std::unique_ptr<UpstreamLink> make_mqtt_link(asio::io_context& io, const MqttConfig& config,
                                             const std::vector<DeviceConfig>& devices,
                                             UpstreamOutbox& store, ValuesSource values,
                                             MessageSink say, UpstreamLink::Changed changed) {
    return std::make_unique<MqttLink>(io, config, devices, store, std::move(values),
                                      std::move(say), std::move(changed));
}

}  // namespace monitor
