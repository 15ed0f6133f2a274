// The upstream link over libmosquitto, driven by the host's event loop: the
// client's socket is watched with a stream_descriptor, and the library's
// read, write and keepalive steps run when it is ready or a timer says so.
// No thread of the library's own runs.
#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include "monitor/base/backoff.h"
#include "monitor/base/host_clock.h"
#include "monitor/base/time_text.h"
#include "monitor/upstream/upstream_link.h"
#include "monitor/upstream/upstream_message.h"

namespace monitor {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Messages published and not yet acknowledged: enough to keep a slow link
// busy, few enough that a reconnect resends little.
constexpr std::size_t kWindow = 20;
constexpr seconds kStateInterval{10};  // one republish per this, however often asked
constexpr milliseconds kMiscInterval{1000};
constexpr milliseconds kGoodbye{1000};  // a stop waits for the broker at most this

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

std::string error_text(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
    if (rc == MOSQ_ERR_EAI) return "the broker's name cannot be resolved";
    return mosquitto_strerror(rc);
}

// What the library logs as an error, without its prefixes: "Error: host name
// verification failed." and "OpenSSL Error[0]: error:0A000086:SSL
// routines::certificate verify failed" say more than MOSQ_ERR_TLS alone.
std::string library_error(std::string text) {
    if (text.rfind("OpenSSL Error[", 0) == 0) {
        text.erase(0, text.rfind(':') + 1);
    } else if (text.rfind("Error: ", 0) == 0) {
        text.erase(0, 7);
    }
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    return text;
}

class MqttLink : public UpstreamLink {
public:
    MqttLink(asio::io_context& io, const MqttConfig& config, RoundStore& store, Changed changed)
        : io_(io),
          config_(config),
          store_(store),
          changed_(std::move(changed)),
          topics_(config.topic_prefix, config.site),
          broker_(config.host + ":" + std::to_string(config.port)),
          retry_timer_(io),
          misc_timer_(io),
          connack_timer_(io),
          backoff_(milliseconds(config.reconnect_min_ms), milliseconds(config.reconnect_max_ms)) {
        static LibraryInit library;
    }

    ~MqttLink() override { close(); }

    void start() override { connect(); }

    void stop() override {
        retry_timer_.cancel();
        if (state_ == State::Up) goodbye();
        close();
        state_ = State::Stopped;
    }

    void outbox_grew() override {
        if (state_ != State::Up) return;
        if (store_.outbox_dropped() != dropped_reported_) publish_outbox();
        pump();
        watch();
    }

    void comm_lost(unsigned data_id, bool lost, const std::string& reason,
                   const std::string& time) override {
        auto [it, fresh] = comm_.try_emplace(data_id, CommState{lost, reason, time});
        if (!fresh && it->second.lost == lost) return;
        it->second = {lost, reason, time};
        if (state_ != State::Up) return;
        publish_comm(data_id, it->second);
        watch();
    }

private:
    enum class State { Down, Connecting, Up, Stopped };
    struct CommState {
        bool lost;
        std::string reason;
        std::string time;
    };

    static MqttLink& self(void* user) { return *static_cast<MqttLink*>(user); }

    void connect() {
        if (state_ == State::Stopped) return;
        close();
        mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
        if (mosq_ == nullptr) {
            lost("cannot make a client: " + std::string(std::strerror(errno)));
            return;
        }
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(
            mosq_, [](mosquitto*, void* user, int rc) { self(user).connected(rc); });
        mosquitto_publish_callback_set(
            mosq_, [](mosquitto*, void* user, int mid) { self(user).acknowledged(mid); });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* user, const mosquitto_message* message) {
                self(user).received(*message);
            });
        if (config_.tls) {
            // Only a TLS failure is explained by the log (every packet is logged).
            mosquitto_log_callback_set(mosq_,
                                       [](mosquitto*, void* user, int level, const char* text) {
                                           if (level == MOSQ_LOG_ERR && text != nullptr)
                                               self(user).logged(text);
                                       });
        }
        const std::string status = topics_.status();
        int rc = mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
        if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty()) {
            rc = mosquitto_username_pw_set(
                mosq_, config_.username.c_str(),
                config_.password.empty() ? nullptr : config_.password.c_str());
        }
        if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
            const TlsConfig& tls = *config_.tls;
            // The files were read at start; one gone since is named (the
            // library only says its arguments are invalid).
            for (const auto& [key, file] :
                 {std::pair<const char*, const std::string*>{"ca_file", &tls.ca_file},
                  {"cert_file", &tls.cert_file},
                  {"key_file", &tls.key_file}}) {
                if (!file->empty() && access(file->c_str(), R_OK) != 0) {
                    lost(std::string("tls.") + key + " " + *file +
                         " cannot be read: " + std::strerror(errno));
                    return;
                }
            }
            rc = mosquitto_tls_set(mosq_, tls.ca_file.c_str(), nullptr,
                                   tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                                   tls.key_file.empty() ? nullptr : tls.key_file.c_str(), nullptr);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, tls.insecure);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            lost("cannot set the client up: " + failure(rc, errno));
            return;
        }
        errno = 0;
        rc = mosquitto_connect_async(mosq_, config_.host.c_str(), static_cast<int>(config_.port),
                                     static_cast<int>(config_.keepalive_s));
        if (rc != MOSQ_ERR_SUCCESS) {
            lost(failure(rc, errno));
            return;
        }
        state_ = State::Connecting;
        await_connect_ = true;
        // A broker that takes the connection and never answers is as good as down.
        connack_timer_.expires_after(seconds(config_.keepalive_s));
        connack_timer_.async_wait([this, generation = generation_](const auto& ec) {
            if (!ec && generation == generation_ && state_ == State::Connecting)
                lost("no answer within " + std::to_string(config_.keepalive_s) + " s");
        });
        watch();
    }

    // Waits for whatever the client needs next on its socket. The loop's
    // readiness is edge-triggered, so each step runs until the socket would
    // block: only then does a later edge come.
    void watch() {
        if (mosq_ == nullptr) return;
        const int fd = mosquitto_socket(mosq_);
        if (fd < 0) return;
        if (!socket_) socket_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
        if (!reading_) {
            reading_ = true;
            socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                                [this, generation = generation_](const auto& ec) {
                                    if (generation != generation_) return;
                                    reading_ = false;
                                    if (!ec) step(&mosquitto_loop_read);
                                });
        }
        // Until the first write readiness the socket is still connecting.
        if (!writing_ && (await_connect_ || mosquitto_want_write(mosq_))) {
            writing_ = true;
            socket_->async_wait(asio::posix::stream_descriptor::wait_write,
                                [this, generation = generation_](const auto& ec) {
                                    if (generation != generation_) return;
                                    writing_ = false;
                                    await_connect_ = false;
                                    if (!ec) step(&mosquitto_loop_write);
                                });
        }
    }

    // Runs the client's read or write step until the socket would block. Its
    // callbacks run inside; a failure closes its socket.
    void step(int (*run)(mosquitto*, int)) {
        constexpr int kMaxTurns = 1000;  // a peer that never lets the socket block
        int rc = MOSQ_ERR_SUCCESS;
        int saved_errno = 0;
        for (int turn = 0; turn < kMaxTurns; ++turn) {
            errno = 0;
            rc = run(mosq_, 1);
            saved_errno = errno;
            if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) break;
            if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) break;
            if (run == &mosquitto_loop_write && !mosquitto_want_write(mosq_)) break;
        }
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
            lost(!refusal_.empty()        ? refusal_
                 : rc == MOSQ_ERR_SUCCESS ? "the connection was closed"
                                          : failure(rc, saved_errno));
            return;
        }
        if (state_ == State::Up) pump();
        watch();
    }

    void logged(const char* text) {
        const std::string error = library_error(text);
        if (error.empty() || logged_.size() >= 4) return;
        if (std::find(logged_.begin(), logged_.end(), error) == logged_.end())
            logged_.push_back(error);
    }

    // The library's code, or for a TLS failure what the library logged:
    // which check refused the broker's certificate, or which file it could
    // not use.
    std::string failure(int rc, int saved_errno) const {
        if (rc != MOSQ_ERR_TLS || logged_.empty()) return error_text(rc, saved_errno);
        const char* const kName = "host name verification failed";
        if (std::find(logged_.begin(), logged_.end(), kName) != logged_.end())
            return std::string("TLS: ") + kName + ": the broker's certificate is not for " +
                   config_.host;
        std::string text = "TLS:";
        for (std::size_t i = 0; i < logged_.size(); ++i) text += (i ? "; " : " ") + logged_[i];
        return text;
    }

    void connected(int rc) {
        if (rc != 0) {
            refusal_ = std::string("refused: ") + mosquitto_connack_string(rc);
            return;
        }
        // What waits now was kept through an outage or a restart; rounds still
        // in memory join it first.
        store_.commit_now();
        replay_upto_ = store_.outbox_status().newest_id;
        sent_upto_ = 0;
        in_flight_.clear();
        state_ = State::Up;
        connack_timer_.cancel();
        backoff_.reset();
        say("up", {});
        const std::string request = topics_.request();
        mosquitto_subscribe(mosq_, nullptr, request.c_str(), 1);
        publish(topics_.status(), "online", true, 0);
        for (const auto& [data_id, comm] : comm_) publish_comm(data_id, comm);
        publish_outbox();
        arm_misc();
    }

    void acknowledged(int mid) {
        const auto it = in_flight_.find(mid);
        if (it == in_flight_.end()) return;
        if (it->second != 0) store_.acknowledge(it->second);
        in_flight_.erase(it);
    }

    void received(const mosquitto_message& message) {
        if (message.topic == nullptr || topics_.request() != message.topic) return;
        const auto size = static_cast<std::size_t>(std::max(message.payloadlen, 0));
        if (parse_request(message.payload, size) != Request::State) {
            ++requests_ignored_;
            return;
        }
        const auto now = HostClock::now();
        if (answered_ && now - last_answer_ < kStateInterval) {
            ++requests_ignored_;
            return;
        }
        answered_ = true;
        last_answer_ = now;
        republish_state();
    }

    // Status, each device's communication state, its newest record (with the
    // sequence number it went out with, flagged replayed) and the outbox.
    void republish_state() {
        store_.commit_now();
        publish(topics_.status(), "online", true, 0);
        for (const auto& [data_id, comm] : comm_) publish_comm(data_id, comm);
        for (const LastRecord& last : store_.last_records()) {
            if (last.seq == 0) continue;  // never sent: nothing to repeat
            publish(topics_.record(last.data_id),
                    record_payload(last.seq, last.type_id, true, last.record), false, 0);
        }
        publish_outbox();
    }

    void publish_comm(unsigned data_id, const CommState& comm) {
        publish(topics_.comm_lost(data_id), comm_lost_payload(comm.lost, comm.reason, comm.time),
                true, 0);
    }

    void publish_outbox() {
        const OutboxStatus status = store_.outbox_status();
        dropped_reported_ = status.dropped;
        publish(topics_.outbox(), outbox_payload(status, requests_ignored_), true, 0);
    }

    // The outbox in order, a window at a time. True once every committed
    // message has been handed to the library.
    bool pump() {
        while (state_ == State::Up && outbox_in_flight() < kWindow) {
            const std::size_t room = kWindow - outbox_in_flight();
            const std::vector<OutboxRow> rows = store_.outbox_after(sent_upto_, room);
            for (const OutboxRow& row : rows) {
                const bool replayed = row.id <= replay_upto_;
                const bool record = row.kind == MessageKind::DeviceRecord;
                sent_upto_ = row.id;
                if (!publish(record ? topics_.record(row.data_id) : topics_.signal(row.data_id),
                             record ? record_payload(row.seq, row.type_id, replayed, row.body)
                                    : signal_payload(row.body, row.seq, replayed),
                             false, row.id))
                    return false;
            }
            if (rows.size() < room) return true;
        }
        return false;
    }

    std::size_t outbox_in_flight() const {
        std::size_t n = 0;
        for (const auto& entry : in_flight_) n += entry.second != 0 ? 1 : 0;
        return n;
    }

    // QoS 1; `outbox_id` (0: none) leaves the outbox once the broker has it.
    bool publish(const std::string& topic, const std::string& payload, bool retain,
                 std::int64_t outbox_id) {
        int mid = 0;
        const int rc =
            mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, retain);
        if (rc != MOSQ_ERR_SUCCESS) return false;  // the read or write step sees the loss
        in_flight_[mid] = outbox_id;
        if (config_.log_messages)
            std::cerr << "smd-host: mqtt: " << topic << " " << payload.size() << " bytes"
                      << std::endl;
        return true;
    }

    void arm_misc() {
        misc_timer_.expires_after(kMiscInterval);
        misc_timer_.async_wait([this, generation = generation_](const auto& ec) {
            if (ec || generation != generation_ || mosq_ == nullptr) return;
            const int rc = mosquitto_loop_misc(mosq_);
            if (rc != MOSQ_ERR_SUCCESS) {
                lost(rc == MOSQ_ERR_KEEPALIVE ? "no answer to keepalive" : mosquitto_strerror(rc));
                return;
            }
            watch();
            arm_misc();
        });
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

    // The last messages, a window at a time as the broker acknowledges them,
    // then "offline" (a clean disconnect keeps the broker from sending the
    // will), all within kGoodbye: what the broker confirms leaves the outbox
    // now instead of being replayed at the next start, and "offline" goes
    // even where the time ran out first. The socket is closed only after
    // the broker's own close, since closing with its replies unread would
    // reset the connection and could cost the last messages.
    void goodbye() {
        const auto deadline = std::chrono::steady_clock::now() + kGoodbye;
        const auto left = [&] {
            return static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<milliseconds>(deadline -
                                                            std::chrono::steady_clock::now())
                       .count()));
        };
        bool offline = false;
        const auto say_offline = [&] {
            offline = true;
            publish(topics_.status(), "offline", true, 0);
        };
        bool ok = true;
        while (ok) {
            if (!offline && pump()) say_offline();
            if (in_flight_.empty() || left() == 0) break;
            pollfd ready{mosquitto_socket(mosq_), POLLIN, 0};
            if (mosquitto_want_write(mosq_)) ready.events |= POLLOUT;
            if (poll(&ready, 1, left()) <= 0) break;
            if ((ready.revents & POLLOUT) != 0)
                ok = mosquitto_loop_write(mosq_, 1) == MOSQ_ERR_SUCCESS;
            if (ok && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                ok = mosquitto_loop_read(mosq_, 1) == MOSQ_ERR_SUCCESS;
            ok = ok && mosquitto_socket(mosq_) >= 0;
        }
        if (!ok) return;
        if (!offline) say_offline();
        mosquitto_disconnect(mosq_);
        const int fd = mosquitto_socket(mosq_);
        if (fd < 0) return;
        ::shutdown(fd, SHUT_WR);
        char sink[256];
        pollfd ready{fd, POLLIN, 0};
        while (left() > 0 && poll(&ready, 1, left()) > 0 && ::read(fd, sink, sizeof sink) > 0) {
        }
    }

    // A fresh client for each connection: nothing the library kept of the
    // last one is sent again behind the outbox's back.
    void close() {
        ++generation_;
        misc_timer_.cancel();
        connack_timer_.cancel();
        if (socket_) {
            // The library owns the descriptor and closes it itself.
            socket_->release();
            socket_.reset();
        }
        reading_ = writing_ = await_connect_ = false;
        if (mosq_ != nullptr) mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        in_flight_.clear();
        refusal_.clear();
        logged_.clear();
    }

    // One line per change of state, never one per attempt: the first reason
    // of an outage is named.
    void say(const char* state, const std::string& reason) {
        if (last_said_ == state) return;
        last_said_ = state;
        std::cerr << "smd-host: mqtt broker " << broker_ << ": " << state;
        if (!reason.empty())
            std::cerr << " (" << reason << "); retrying from " << config_.reconnect_min_ms
                      << " ms, doubling up to " << config_.reconnect_max_ms
                      << " ms; polling and storing go on";
        std::cerr << std::endl;
        if (changed_) changed_(broker_, state, reason);
    }

    asio::io_context& io_;
    MqttConfig config_;
    RoundStore& store_;
    Changed changed_;
    Topics topics_;
    std::string broker_;
    HostTimer retry_timer_;
    HostTimer misc_timer_;
    HostTimer connack_timer_;
    Backoff backoff_;
    State state_ = State::Down;
    mosquitto* mosq_ = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> socket_;
    unsigned generation_ = 0;  // handlers of an earlier connection do nothing
    bool reading_ = false;
    bool writing_ = false;
    bool await_connect_ = false;
    std::string refusal_;
    std::vector<std::string> logged_;  // the library's errors on this connection
    std::string last_said_;
    std::map<int, std::int64_t> in_flight_;  // message id to outbox id (0: not from it)
    std::int64_t sent_upto_ = 0;
    std::int64_t replay_upto_ = 0;
    std::uint64_t dropped_reported_ = 0;
    std::map<unsigned, CommState> comm_;
    bool answered_ = false;
    HostClock::time_point last_answer_{};
    std::uint64_t requests_ignored_ = 0;
};

}  // namespace

bool mqtt_supported() {
    return true;
}

std::unique_ptr<UpstreamLink> make_mqtt_link(asio::io_context& io, const MqttConfig& config,
                                             RoundStore& store, UpstreamLink::Changed changed) {
    return std::make_unique<MqttLink>(io, config, store, std::move(changed));
}

}  // namespace monitor
