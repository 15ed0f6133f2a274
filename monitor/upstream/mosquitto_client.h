#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/base/host_clock.h"
#include "monitor/config/host_config.h"
#include "monitor/upstream/connection_errors.h"

struct mosquitto;
struct mosquitto_message;

namespace monitor {

// What the client tells its owner. Called from inside the client's read and
// write steps, or its timer, on the event loop; must not throw.
class ClientEvents {
public:
    // The broker accepted the connection (a refusal ends it: client_lost).
    virtual void client_connected() = 0;
    // The broker acknowledged message id `mid` (PUBACK).
    virtual void client_published(int mid) = 0;
    // A message on a subscribed topic.
    virtual void client_received(std::string_view topic, const void* payload, std::size_t size) = 0;
    // A read or write step ran and left the connection up.
    virtual void client_stepped() = 0;
    // The connection is gone, or never came: the client is closed already.
    virtual void client_lost(const std::string& reason) = 0;

protected:
    ~ClientEvents() = default;
};

// libmosquitto on the host's Boost.Asio event loop, and nothing else: the
// client's socket is watched with a stream_descriptor, and the library's
// read, write and keepalive steps run when it is ready or a timer says so.
// No thread of the library's own runs. The only code that includes
// mosquitto.h. A fresh library client for each connection: nothing the
// library kept of the last one is sent again behind the outbox's back.
// Every message is QoS 1, MQTT 3.1.1.
class MosquittoClient {
public:
    MosquittoClient(boost::asio::io_context& io, const MqttConfig& config, ClientEvents& events);
    ~MosquittoClient();
    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    // Starts connecting a fresh client (closing the last one), with "offline"
    // retained on `will_topic` as its will. The reason where it cannot even
    // start (then it is closed; client_lost is not called).
    std::optional<std::string> connect(const std::string& will_topic);
    // Drops the connection and the client at once; what its handlers would
    // still do is dropped too.
    void close();

    void subscribe(const std::string& topic);
    void unsubscribe(const std::string& topic);
    // The message id, or nothing where the library refuses it (its read or
    // write step then sees the loss).
    std::optional<int> publish(const std::string& topic, const std::string& payload, bool retain);
    // Waits for what the client needs next on its socket: after publishing
    // outside the client's own steps.
    void watch();

    // Blocking, for the goodbye only: one write and read of what is ready
    // within `wait`; then a clean disconnect, the socket closed only after
    // the broker's own close (closing with its replies unread would reset
    // the connection and could cost the last messages) or after `wait`.
    enum class Io { Progressed, TimedOut, Failed };
    Io exchange(std::chrono::milliseconds wait);
    void disconnect(std::chrono::milliseconds wait);
    // Blocking, for the goodbye after its connection failed: a fresh client
    // connected within `wait`, telling the owner nothing (no "online", no
    // state): true once the broker accepted it.
    bool connect_for_goodbye(const std::string& will_topic, std::chrono::milliseconds wait);

private:
    static MosquittoClient& self(void* user) { return *static_cast<MosquittoClient*>(user); }
    // A fresh library client with its callbacks, will, login and TLS,
    // connecting; the reason where it cannot (then it is closed).
    std::optional<std::string> start_connection(const std::string& will_topic);
    void step(int (*run)(mosquitto*, int));
    void connected(int rc);
    void received(const mosquitto_message& message);
    void arm_misc();
    void fail(const std::string& reason);

    boost::asio::io_context& io_;
    MqttConfig config_;
    ClientEvents& events_;
    HostTimer misc_timer_;
    ConnectionErrors errors_;  // what the library logged on this connection
    mosquitto* mosq_ = nullptr;
    std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
    unsigned generation_ = 0;  // handlers of an earlier connection do nothing
    bool reading_ = false;
    bool writing_ = false;
    bool await_connect_ = false;
    bool for_goodbye_ = false;  // connect_for_goodbye(): the owner hears nothing
    bool accepted_ = false;     // and the broker accepted the connection
    std::string refusal_;
};

}  // namespace monitor
