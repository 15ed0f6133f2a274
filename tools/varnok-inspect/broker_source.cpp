// The broker source over libmosquitto. The inspector is a command-line
// tool, so the client runs on the main thread with blocking steps; the loop
// is ours and not mosquitto_loop_forever, which takes a signal's EINTR for
// success and would never notice SIGINT or SIGTERM.
#include "tools/varnok-inspect/broker_source.h"

#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "tools/varnok-inspect/fleet_message.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kKeepaliveSeconds = 30;
constexpr int kLoopTimeoutMs = 250;  // how late a signal may be seen
constexpr milliseconds kFirstRetry{1000};
constexpr milliseconds kLastRetry{30000};
constexpr milliseconds kGoodbye{2000};  // the DISCONNECT's and last PUBACK's way out
constexpr std::size_t kMaxPasswordBytes = 4096;

// Stored by the signal handler and read by running(); a volatile sig_atomic_t is a type a handler
// may portably write. Nothing sets it back to 0, so a later session in the same process would end
// before its first pass of the loop.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void request_stop(int) {
    g_stop = 1;
}

// SIGINT and SIGTERM set the flag and interrupt the wait for the socket
// (no SA_RESTART). A closed standard output or socket is an error to report,
// not SIGPIPE.
void install_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};

// errno has a meaning only for MOSQ_ERR_ERRNO, so the caller passes the value it holds right after
// the failing call. run() and loop() clear errno first, so that an older error is not reported as
// the cause.
std::string error_text(int rc, int saved_errno) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
    if (rc == MOSQ_ERR_EAI) return "the broker's name cannot be resolved";
    return mosquitto_strerror(rc);
}

// One line, its line end dropped, as the host reads mqtt.password_file.
std::string read_password(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InspectError("password file " + path + " cannot be read");
    // One byte more than the limit is asked for, so an oversized file shows itself without being
    // read whole. The line end counts: 4096 bytes pass, but 4096 and a newline make 4097 and are
    // refused.
    std::string secret(kMaxPasswordBytes + 1, '\0');
    in.read(secret.data(), static_cast<std::streamsize>(secret.size()));
    secret.resize(static_cast<std::size_t>(in.gcount()));
    if (secret.size() > kMaxPasswordBytes) {
        throw InspectError("password file " + path + " holds more than " +
                           std::to_string(kMaxPasswordBytes) + " bytes");
    }
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (secret.empty()) throw InspectError("password file " + path + " is empty");
    return secret;
}

class Session {
public:
    Session(const BrokerOptions& options, const RecordVisitor& visit)
        : options_(options),
          visit_(visit),
          filter_(record_filter(options.prefix, options.site)),
          port_(options.port != 0         ? options.port
                : options.ca_file.empty() ? 1883
                                          : 8883),
          broker_(options.host + ":" + std::to_string(port_)) {}

    ~Session() {
        if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    }
    // The library holds this object's address as its user pointer, and the destructor frees mosq_.
    // A copy would free the same client twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Failures during set-up and the first connect are thrown from here directly. Later ones arise
    // in callbacks, which may not throw, so they are left in fatal_ and thrown once loop() has
    // returned and the library is off the stack.
    void run() {
        set_up();
        errno = 0;
        const int rc = mosquitto_connect(mosq_, options_.host.c_str(), port_, kKeepaliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) {
            // A signal during the blocking connect is an ordinary end, not an error.
            // connected_once_ is still false then, so no summary is printed either.
            if (g_stop != 0) return;
            throw InspectError("cannot connect to " + broker_ + ": " + error_text(rc, errno));
        }
        // Set before the broker has answered the CONNECT, as that answer is only read in loop(). A
        // refusal of the first connection therefore still prints a summary, with three zeros.
        connected_once_ = true;
        loop();
        if (fatal_) throw InspectError(*fatal_);
    }

    // What was shown, dropped and skipped, once a connection was made.
    void print_summary() const {
        if (!connected_once_) return;
        std::fprintf(stderr,
                     "varnok-inspect: %lld record%s shown, %lld duplicate%s dropped, %lld "
                     "message%s skipped\n",
                     shown_, shown_ == 1 ? "" : "s", duplicates_, duplicates_ == 1 ? "" : "s",
                     skipped_, skipped_ == 1 ? "" : "s");
    }

private:
    static Session& self(void* user) { return *static_cast<Session*>(user); }

    void set_up() {
        // A client id asks for a persistent session: what arrives while the
        // inspector is away waits at the broker.
        const bool persistent = !options_.client_id.empty();
        // Without an id the library makes one up, which it allows only with a clean session; hence
        // the two arguments change together. `this` comes back as the `user` argument of the
        // callbacks.
        mosq_ = mosquitto_new(persistent ? options_.client_id.c_str() : nullptr, !persistent, this);
        if (mosq_ == nullptr) {
            throw InspectError(errno == EINVAL ? "--client-id is not usable"
                                               : "cannot make an MQTT client");
        }
        // This has to precede the connect. With 3.1.1 the code given to connected() is a CONNACK
        // return code, the kind mosquitto_connack_string puts into words.
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(
            mosq_, [](mosquitto*, void* user, int rc) { self(user).connected(rc); });
        mosquitto_subscribe_callback_set(
            mosq_, [](mosquitto*, void* user, int, int count, const int* granted) {
                self(user).subscribed(count, granted);
            });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* user, const mosquitto_message* message) {
                self(user).received(*message);
            });
        int rc = MOSQ_ERR_SUCCESS;
        if (!options_.username.empty()) {
            const std::string password = options_.password_file.empty()
                                             ? std::string()
                                             : read_password(options_.password_file);
            // read_password throws on an empty file, so an empty password here can only mean that
            // no file was named; the user name is then sent without a password.
            rc = mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                                           password.empty() ? nullptr : password.c_str());
            if (rc != MOSQ_ERR_SUCCESS)
                throw InspectError("the user name is not usable: " + error_text(rc, errno));
        }
        if (!options_.ca_file.empty()) {
            // Opened once just to give an unreadable file its own message, apart from a file the
            // library will not accept.
            if (!std::ifstream(options_.ca_file))
                throw InspectError("CA file " + options_.ca_file + " cannot be read");
            rc = mosquitto_tls_set(mosq_, options_.ca_file.c_str(), nullptr, nullptr, nullptr,
                                   nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                throw InspectError("CA file " + options_.ca_file +
                                   " is not usable: " + error_text(rc, errno));
            }
        }
    }

    // Until a signal, the count reached or a refusal. A lost connection is
    // said once and taken up again, less and less often.
    void loop() {
        milliseconds retry = kFirstRetry;
        while (running()) {
            errno = 0;
            // The callbacks run inside this call, on this same thread. That is why the counters,
            // done_ and fatal_ need no lock, and why running() may have changed when it returns.
            int rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
            if (rc == MOSQ_ERR_SUCCESS) continue;
            // A refusal or a signal can come together with an error code. The session is over
            // then, so the error is neither announced as a lost connection nor followed by a
            // retry.
            if (!running()) break;
            std::fprintf(stderr,
                         "varnok-inspect: the connection to %s was lost (%s); trying again\n",
                         broker_.c_str(), error_text(rc, errno).c_str());
            for (;;) {
                // The wait is cut into 50 ms slices because only running() notices a signal; one
                // long sleep could delay the stop by up to 30 seconds.
                for (const auto until = Clock::now() + retry; running() && Clock::now() < until;)
                    std::this_thread::sleep_for(milliseconds(50));
                if (!running()) break;
                // Doubled after each wait, whether or not the attempt then works: while the broker
                // stays away the waits are 1, 2, 4, 8 and 16 seconds, then 30 each time, since 32
                // is cut to the limit.
                retry = std::min(retry * 2, kLastRetry);
                errno = 0;
                rc = mosquitto_reconnect(mosq_);
                if (rc == MOSQ_ERR_SUCCESS) break;
            }
            // The next loss starts again at one second. After a stop in the wait above, rc still
            // holds the error and the outer loop ends.
            if (rc == MOSQ_ERR_SUCCESS) retry = kFirstRetry;
        }
        goodbye();
    }

    // The loops that wait for messages or retries and the message callback share this test.
    // goodbye() goes by the clock instead, because this is already false when it runs.
    bool running() const { return g_stop == 0 && !done_ && !fatal_; }

    // A clean DISCONNECT after whatever is queued (the last PUBACK too), so
    // that a persistent session does not get the last record again.
    void goodbye() {
        // No socket means that the connection is already gone, for instance after a stop between
        // two retries, and there is nobody to take leave of.
        if (mosquitto_socket(mosq_) < 0) return;
        mosquitto_disconnect(mosq_);
        for (const auto until = Clock::now() + kGoodbye; Clock::now() < until;) {
            if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0)
                break;
        }
    }

    // Runs for each answer to a CONNECT, reconnects included. Subscribing here restores the
    // subscription after a loss, which a clean session would not keep. A refusal sets fatal_ and
    // so ends the session even on a reconnect, with no further attempt.
    void connected(int rc) {
        if (rc != 0) {
            fatal_ = "the broker " + broker_ +
                     " refused the connection: " + mosquitto_connack_string(rc);
            return;
        }
        const int sent = mosquitto_subscribe(mosq_, nullptr, filter_.c_str(), 1);
        if (sent != MOSQ_ERR_SUCCESS)
            fatal_ = "cannot subscribe to " + filter_ + ": " + mosquitto_strerror(sent);
    }

    void subscribed(int count, const int* granted) {
        // One filter was asked for, so only the first code counts. MQTT 3.1.1 grants QoS 0, 1 or 2
        // and answers 128 for a failure, which the range test catches.
        if (count < 1 || granted == nullptr || granted[0] < 0 || granted[0] > 2) {
            fatal_ = "the broker " + broker_ + " refused the subscription to " + filter_;
            return;
        }
        std::fprintf(
            stderr, "varnok-inspect: subscribed to %s%s\n", filter_.c_str(),
            granted[0] == 0 ? " (the broker granted QoS 0 only: records may be lost)" : "");
    }

    // A skipped message is counted and named but does not end the session. The topic goes through
    // shown_topic() because it is whatever a publisher chose.
    void skip(const char* topic, const std::string& why) {
        ++skipped_;
        std::fprintf(stderr, "varnok-inspect: %s: %s; skipped\n",
                     shown_topic(topic != nullptr ? topic : "").c_str(), why.c_str());
    }

    // Runs inside the library, a C caller: nothing may be thrown through it.
    void received(const mosquitto_message& message) {
        if (!running()) return;  // after the count, in the same read
        try {
            std::string why;
            const std::optional<RecordTopic> topic = parse_record_topic(
                message.topic != nullptr ? message.topic : "", options_.prefix, options_.site, why);
            if (!topic) return skip(message.topic, why);
            const std::optional<RecordMessage> record = parse_record_message(
                message.payload,
                message.payloadlen < 0 ? 0 : static_cast<std::size_t>(message.payloadlen),
                topic->data_id, why);
            if (!record) return skip(message.topic, why);
            // Asked only after topic and payload have both parsed, so a malformed message cannot
            // raise the highest number of its series and cause good records to be dropped.
            switch (series_.offer(topic->site, topic->data_id, record->seq)) {
                case SeriesFilter::Verdict::Duplicate: ++duplicates_; return;
                case SeriesFilter::Verdict::TooManySeries:
                    return skip(message.topic, "more than " + std::to_string(kMaxSeries) +
                                                   " sites and data ids seen");
                case SeriesFilter::Verdict::Fresh: break;
            }
            // Counted before the visit, so the first record is handed over as number 1. If the
            // visitor throws, that record is still in the summary's count.
            ++shown_;
            visit_({shown_, -1, {}, MessageOrigin{topic->site, record->seq, record->replayed}},
                   record->record);
            // Flushing after each record lets a reader on a pipe see it at once. With SIGPIPE
            // ignored, a closed pipe turns up here as an error and ends the session.
            if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
                fatal_ = std::string("standard output cannot be written: ") + std::strerror(errno);
                return;
            }
            if (options_.count > 0 && shown_ >= options_.count) done_ = true;
        } catch (const std::exception& e) {
            // run() throws this text again as an InspectError, whatever the type of the exception
            // was.
            fatal_ = e.what();
        }
    }

    // This and visit_ are references, so both arguments must outlive the session; in read_broker
    // they do, as the session is a local there.
    const BrokerOptions& options_;
    const RecordVisitor& visit_;
    const std::string filter_;
    // Must stay declared before broker_, whose initializer reads it: members are initialized in
    // order of declaration.
    const int port_;
    const std::string broker_;
    mosquitto* mosq_ = nullptr;
    // Kept across reconnects, so a record the broker delivers again after a loss is still
    // recognised.
    SeriesFilter series_;
    long long shown_ = 0;
    long long duplicates_ = 0;
    long long skipped_ = 0;
    bool done_ = false;
    bool connected_once_ = false;
    std::optional<std::string> fatal_;
};

}  // namespace

bool broker_source_built() {
    return true;
}

void read_broker(const BrokerOptions& options, const RecordVisitor& visit) {
    // Made on the first call and cleaned up at process exit, so the library is still initialised
    // when a session's destructor calls mosquitto_destroy.
    static Library library;
    install_signals();
    Session session(options, visit);
    try {
        session.run();
    } catch (...) {
        session.print_summary();
        throw;
    }
    session.print_summary();
}
