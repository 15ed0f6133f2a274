// The libmosquitto adapter: the only file that includes mosquitto.h.
#include "monitor/upstream/mosquitto_client.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace monitor {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr milliseconds kMiscInterval{1000};  // the library's keepalive and retries

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

// The library's code, free of the library.
LibraryError library_failure(int rc, int saved_errno) {
    // Only this kind carries errno, so callers must save it before another call can change it.
    if (rc == MOSQ_ERR_ERRNO) return {LibraryError::Kind::Errno, saved_errno, {}};
    if (rc == MOSQ_ERR_EAI) return {LibraryError::Kind::Resolve, 0, {}};
    if (rc == MOSQ_ERR_TLS) return {LibraryError::Kind::Tls, 0, mosquitto_strerror(rc)};
    return {LibraryError::Kind::Other, 0, mosquitto_strerror(rc)};
}

// poll() takes a negative timeout as "wait forever", so a deadline already passed must become 0;
// the upper bound keeps the count within an int.
int poll_wait(milliseconds wait) {
    return static_cast<int>(
        std::clamp<milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max()));
}

}  // namespace

MosquittoClient::MosquittoClient(asio::io_context& io, const MqttConfig& config,
                                 ClientEvents& events)
    : io_(io), config_(config), events_(events), misc_timer_(io), errors_(config.host) {
    // A function-local static: the library is set up once, before the first mosquitto_new(), and
    // cleaned up at program exit.
    static LibraryInit library;
}

MosquittoClient::~MosquittoClient() {
    close();
}

std::optional<std::string> MosquittoClient::connect(const std::string& will_topic) {
    if (std::optional<std::string> failed = start_connection(will_topic)) return failed;
    // Makes watch() wait for write readiness even if the library has nothing to write yet, as that
    // readiness is what tells that the connection attempt has ended.
    await_connect_ = true;
    watch();
    return std::nullopt;
}

bool MosquittoClient::connect_for_goodbye(const std::string& will_topic, milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (start_connection(will_topic)) return false;
    // Set only after start_connection(), whose close() resets it, and before the first exchange(),
    // in which connected() may run and read it.
    for_goodbye_ = true;
    // accepted_ is set by connected(), which the library calls from the read step inside
    // exchange(). A TimedOut is not a failure in itself: the next turn finds no time left and
    // returns false.
    while (!accepted_) {
        const auto left = std::chrono::duration_cast<milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= milliseconds(0) || exchange(left) == Io::Failed) return false;
    }
    return true;
}

std::optional<std::string> MosquittoClient::start_connection(const std::string& will_topic) {
    // Also empties errors_, so what is logged from here on belongs to this connection alone.
    close();
    // `true` asks for a clean session, and `this` is the pointer that the callbacks get back as
    // `user` and hand to self().
    mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) return cannot_make_client(errno);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* user, int rc) { self(user).connected(rc); });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* user, int mid) { self(user).events_.client_published(mid); });
    mosquitto_message_callback_set(mosq_,
                                   [](mosquitto*, void* user, const mosquitto_message* message) {
                                       self(user).received(*message);
                                   });
    if (config_.tls) {
        // Only a TLS failure is explained by the log (every packet is logged).
        mosquitto_log_callback_set(mosq_, [](mosquitto*, void* user, int level, const char* text) {
            if (level == MOSQ_LOG_ERR && text != nullptr) self(user).errors_.logged(text);
        });
    }
    // The will travels in the CONNECT packet, so it must be set before connecting. 7 is the length
    // of "offline", 1 the QoS and `true` makes it retained.
    int rc = mosquitto_will_set(mosq_, will_topic.c_str(), 7, "offline", 1, true);
    // Each setup step runs only if those before it succeeded, so rc holds the first failure when
    // it is checked below.
    if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty()) {
        rc = mosquitto_username_pw_set(
            mosq_, config_.username.c_str(),
            config_.password.empty() ? nullptr : config_.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
        const TlsConfig& tls = *config_.tls;
        // The files were read at start; one gone since is named.
        if (std::optional<std::string> unreadable = unreadable_tls_file(tls)) {
            close();
            return unreadable;
        }
        rc = mosquitto_tls_set(mosq_, tls.ca_file.c_str(), nullptr,
                               tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                               tls.key_file.empty() ? nullptr : tls.key_file.c_str(), nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, tls.insecure);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // The reason is built before close(), which clears the logged lines that failure() reads.
        const std::string reason = errors_.setup_failure(library_failure(rc, errno));
        close();
        return reason;
    }
    // Keeps an errno left by the setup calls from being reported as the reason of a failed
    // connect.
    errno = 0;
    rc = mosquitto_connect_async(mosq_, config_.host.c_str(), static_cast<int>(config_.port),
                                 static_cast<int>(config_.keepalive_s));
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string reason = errors_.failure(library_failure(rc, errno));
        close();
        return reason;
    }
    return std::nullopt;
}

// Can be called in any state, also twice in a row or before the first connection. Afterwards mosq_
// is null, which the other methods test for.
void MosquittoClient::close() {
    // Cancelling does not stop a handler that is already queued with success; such a handler finds
    // another generation and returns before it touches the new connection's state.
    ++generation_;
    misc_timer_.cancel();
    if (socket_) {
        // The library owns the descriptor and closes it itself.
        socket_->release();
        socket_.reset();
    }
    reading_ = writing_ = await_connect_ = for_goodbye_ = accepted_ = false;
    // Comes after the release above: Asio must let go of the descriptor while it is still open,
    // and destroying the client closes it.
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    refusal_.clear();
    errors_.clear();
}

void MosquittoClient::subscribe(const std::string& topic) {
    if (mosq_ != nullptr) mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
}

void MosquittoClient::unsubscribe(const std::string& topic) {
    if (mosq_ != nullptr) mosquitto_unsubscribe(mosq_, nullptr, topic.c_str());
}

std::optional<int> MosquittoClient::publish(const std::string& topic, const std::string& payload,
                                            bool retain) {
    // Nothing is queued here for a later connection; without a message id the caller knows that
    // the message was not taken.
    if (mosq_ == nullptr) return std::nullopt;
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) return std::nullopt;
    return mid;
}

// The loop's readiness is edge-triggered, so each step runs until the
// socket would block: only then does a later edge come.
void MosquittoClient::watch() {
    if (mosq_ == nullptr) return;
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0) return;
    // Made once for each connection and kept until close(), however often watch() runs.
    if (!socket_) socket_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
    // The two flags allow one outstanding wait in each direction, so watch() can be called at any
    // time without piling up handlers.
    if (!reading_) {
        reading_ = true;
        socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                            [this, generation = generation_](const auto& ec) {
                                // Must come first: after a close() the flags below belong to a
                                // later connection.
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

// Runs the library's read or write step until the socket would block. Its
// callbacks run inside; a failure closes its socket.
void MosquittoClient::step(int (*run)(mosquitto*, int)) {
    constexpr int kMaxTurns = 1000;  // a peer that never lets the socket block
    int rc = MOSQ_ERR_SUCCESS;
    int saved_errno = 0;
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        // The library returns success also when the socket would block, and only errno tells the
        // two apart. A leftover EAGAIN would end the loop too early.
        errno = 0;
        rc = run(mosq_, 1);
        saved_errno = errno;
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) break;
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) break;
        // With nothing left to send, the write step never reaches EAGAIN, so this ends the loop
        // instead.
        if (run == &mosquitto_loop_write && !mosquitto_want_write(mosq_)) break;
    }
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
        // The refusal goes first because it names the cause, where the code of this step tells
        // only that the connection ended. Success without a socket means that it closed without an
        // error.
        fail(!refusal_.empty()        ? refusal_
             : rc == MOSQ_ERR_SUCCESS ? connection_closed()
                                      : errors_.failure(library_failure(rc, saved_errno)));
        return;
    }
    // The owner is told before watch() runs, so that anything it publishes in this call is seen by
    // mosquitto_want_write() and gets its write wait.
    events_.client_stepped();
    watch();
}

void MosquittoClient::connected(int rc) {
    if (for_goodbye_) {
        accepted_ = rc == 0;  // a refusal: the broker closes, exchange() fails
        return;
    }
    if (rc != 0) {
        // The broker closes the connection next: the step that sees it says this.
        refusal_ = refused(mosquitto_connack_string(rc));
        return;
    }
    events_.client_connected();
    // Keepalive checks start only once the broker has accepted. A goodbye connection returned
    // above and never arms the timer.
    arm_misc();
}

void MosquittoClient::received(const mosquitto_message& message) {
    if (message.topic == nullptr) return;
    // The length is a signed int, and a negative one would turn into a huge size. Topic and
    // payload belong to the library, which frees them after the callback, so the owner must copy
    // what it keeps.
    events_.client_received(message.topic, message.payload,
                            static_cast<std::size_t>(std::max(message.payloadlen, 0)));
}

// The timer fires once and is armed again at the end of each successful turn, so a failure or a
// close() ends the chain.
void MosquittoClient::arm_misc() {
    misc_timer_.expires_after(kMiscInterval);
    misc_timer_.async_wait([this, generation = generation_](const auto& ec) {
        if (ec || generation != generation_ || mosq_ == nullptr) return;
        const int rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS) {
            fail(rc == MOSQ_ERR_KEEPALIVE ? no_keepalive_answer() : mosquitto_strerror(rc));
            return;
        }
        // The misc step may have left a ping to be written, and no other event would start the
        // wait for it.
        watch();
        arm_misc();
    });
}

// Closes before telling the owner, so that client_lost() finds the client ready for a new
// connect(). Callers return right afterwards, since the connection they worked on is gone.
void MosquittoClient::fail(const std::string& reason) {
    const std::string why = reason;  // `reason` may be refusal_, which close() clears
    close();
    events_.client_lost(why);
}

// Polls once and does at most one write and one read, so callers loop with the time they have
// left.
MosquittoClient::Io MosquittoClient::exchange(milliseconds wait) {
    if (mosq_ == nullptr) return Io::Failed;
    pollfd ready{mosquitto_socket(mosq_), POLLIN, 0};
    if (mosquitto_want_write(mosq_)) ready.events |= POLLOUT;
    // An error of poll() itself, such as an interrupting signal, also counts as TimedOut.
    if (poll(&ready, 1, poll_wait(wait)) <= 0) return Io::TimedOut;
    bool ok = true;
    if ((ready.revents & POLLOUT) != 0) ok = mosquitto_loop_write(mosq_, 1) == MOSQ_ERR_SUCCESS;
    // A hang-up or socket error is passed to the read step too, so that the library finds the loss
    // itself and returns its code. After a failed write the read is skipped.
    if (ok && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        ok = mosquitto_loop_read(mosq_, 1) == MOSQ_ERR_SUCCESS;
    return ok && mosquitto_socket(mosq_) >= 0 ? Io::Progressed : Io::Failed;
}

void MosquittoClient::disconnect(milliseconds wait) {
    if (mosq_ == nullptr) return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto left = [&] {
        return poll_wait(
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    mosquitto_disconnect(mosq_);
    const int fd = mosquitto_socket(mosq_);
    // The library may already have closed its socket, and then there is nothing to wait for.
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    // What arrives is thrown away; reading it only keeps the receive buffer empty for the close.
    char sink[256];
    pollfd ready{fd, POLLIN, 0};
    // Ends when the broker closes (read() returns 0), on an error or when the time is up. The
    // descriptor stays open here, and close() lets the library close it later.
    while (left() > 0 && poll(&ready, 1, left()) > 0 && ::read(fd, sink, sizeof sink) > 0) {
    }
}

}  // namespace monitor
