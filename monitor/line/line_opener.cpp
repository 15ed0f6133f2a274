/*
 * Opens a line as a ByteStream, either a local serial device or a TCP gateway, chosen by the kind
 * of port. The serial opener does its work in one posted handler; the gateway opener chains
 * resolving and connecting under one deadline. Both deliver the result through the event loop, and
 * both drop an earlier attempt when open() is called again. Each attempt has its own shared state,
 * so handlers left over from a dropped one cannot report in place of the current one.
 */
#include "monitor/line/line_opener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "monitor/base/host_clock.h"
#include "monitor/base/line_port.h"
#include "monitor/line/asio_stream.h"

namespace monitor {
namespace asio = boost::asio;

// Every kind but Serial counts as a gateway, Modbus TCP included.
bool is_gateway(const std::string& port) {
    return port_kind(port) != PortKind::Serial;
}

namespace {

// A pseudo-terminal passes bytes at once, whatever speed it is set to.
bool is_pty(const std::string& port) {
    char real[PATH_MAX];
    // realpath() follows symbolic links, so a link that leads to a pty is recognised too. A path
    // that cannot be resolved counts as no pty.
    return realpath(port.c_str(), real) != nullptr && std::strncmp(real, "/dev/pts/", 9) == 0;
}

// Throws std::runtime_error at the first step that fails; the local port object then closes the
// descriptor, which also gives up the lock.
std::unique_ptr<ByteStream> open_serial(asio::io_context& io, const OpenSettings& s) {
    asio::serial_port serial(io);
    boost::system::error_code ec;
    serial.open(s.port, ec);
    if (ec) throw std::runtime_error("cannot be opened: " + ec.message());

    // TIOCEXCL refuses later opens by other programs (root excepted); the
    // lock also stops a second host started as root.
    const int fd = serial.native_handle();
    // LOCK_NB makes a held lock fail at once instead of blocking the event loop until the other
    // program lets go.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("busy, another program holds it");
    if (ioctl(fd, TIOCEXCL) != 0)
        throw std::runtime_error(std::string("cannot be opened exclusively: ") + std::strerror(errno));

    using P = asio::serial_port_base::parity;
    const P::type parity =
        s.format.setting == 2 ? P::even : s.format.setting == 3 ? P::odd : P::none;
    // Each later option is set only while ec is clear, so the error reported is that of the first
    // one refused.
    serial.set_option(asio::serial_port_base::baud_rate(s.format.baud), ec);
    if (!ec) serial.set_option(asio::serial_port_base::character_size(8), ec);
    if (!ec) serial.set_option(P(parity), ec);
    if (!ec)
        serial.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one),
                          ec);
    if (!ec)
        serial.set_option(
            asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none), ec);
    if (ec) {
        // The exclusive flag can outlast this descriptor on a pty whose other end stays open, and
        // would then refuse the next attempt.
        ioctl(fd, TIOCNXCL);
        throw std::runtime_error("cannot be set to " + std::to_string(s.format.baud) +
                                 " baud: " + ec.message());
    }
    // Only a port that is not a pty is marked as wire timed.
    return std::make_unique<AsioStream<asio::serial_port>>(std::move(serial), !is_pty(s.port));
}

class SerialOpener : public LineOpener {
public:
    SerialOpener(asio::io_context& io, OpenSettings settings)
        : io_(io), settings_(std::move(settings)), alive_(std::make_shared<bool>(true)) {}
    // A posted attempt may still be in the loop's queue; with its flag false it returns before it
    // touches this object.
    ~SerialOpener() override { cancel(); }

    void open(Done done) override {
        *alive_ = false;
        // The earlier attempt keeps the old flag, now false, while this one gets its own. Setting
        // the old flag back to true would revive the earlier attempt.
        alive_ = std::make_shared<bool>(true);
        // Posted so that done never runs inside open(). The handler holds its own share of the
        // flag, which therefore outlives the opener.
        asio::post(io_, [this, alive = alive_, done = std::move(done)] {
            if (!*alive) return;
            std::unique_ptr<ByteStream> stream;
            // Exceptions stop here and reach the caller as the error text of done, with no stream.
            try {
                stream = open_serial(io_, settings_);
            } catch (const std::exception& e) {
                done(nullptr, e.what());
                return;
            }
            done(std::move(stream), {});
        });
    }

    void cancel() override { *alive_ = false; }

private:
    asio::io_context& io_;
    OpenSettings settings_;
    std::shared_ptr<bool> alive_;
};

// Keepalive probes after 10 s of silence, every 5 s, 3 of them; unacknowledged
// data gives up after 30 s. A gateway that lost power is then noticed within
// half a minute instead of the system's two hours.
void keep_alive(asio::ip::tcp::socket& socket) {
    // A silent peer is given up after about 10 + 3 * 5 = 25 s.
    const int fd = socket.native_handle();
    const int on = 1, idle = 10, interval = 5, count = 3;
    const unsigned user_timeout_ms = 30000;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    // Small requests leave at once instead of waiting to be merged with later data.
    socket.set_option(asio::ip::tcp::no_delay(true));
}

class GatewayOpener : public LineOpener {
public:
    GatewayOpener(asio::io_context& io, OpenSettings settings)
        : io_(io), settings_(std::move(settings)), resolver_(io), deadline_(io) {}
    ~GatewayOpener() override { cancel(); }

    void open(Done done) override {
        // Drops an attempt still under way, whose done is then not called.
        cancel();
        attempt_ = std::make_shared<Attempt>(io_, std::move(done));
        std::string why;
        const std::optional<TcpAddress> address = tcp_address(settings_.port, why);
        if (!address) {
            // finish() posts the result, so even an unusable address is reported only after open()
            // has returned.
            finish(attempt_, nullptr, why);
            return;
        }
        // One deadline covers resolving and connecting together; it is not restarted between the
        // two.
        deadline_.expires_after(settings_.connect_timeout);
        // The handler keeps its own attempt rather than reading attempt_, which may be a newer one
        // by the time it runs.
        deadline_.async_wait([this, a = attempt_](const boost::system::error_code& ec) {
            if (!ec) finish(a, nullptr, "no connection within the connect timeout");
        });
        resolver_.async_resolve(
            address->host, std::to_string(address->port),
            [this, a = attempt_](const boost::system::error_code& ec,
                                 const asio::ip::tcp::resolver::results_type& endpoints) {
                if (ec) {
                    finish(a, nullptr, "cannot be resolved: " + ec.message());
                    return;
                }
                // Tries the resolved endpoints in turn until one accepts, so a host with several
                // addresses needs only one that answers.
                asio::async_connect(a->socket, endpoints,
                                    [this, a](const boost::system::error_code& cec,
                                              const asio::ip::tcp::endpoint&) {
                                        if (cec) {
                                            finish(a, nullptr, "cannot connect: " + cec.message());
                                            return;
                                        }
                                        keep_alive(a->socket);
                                        // The socket moves into the stream, which owns it from
                                        // here on. Gateway streams are never wire timed: TCP
                                        // delivery does not follow the line's speed.
                                        finish(a,
                                               std::make_unique<AsioStream<asio::ip::tcp::socket>>(
                                                   std::move(a->socket), false),
                                               {});
                                    });
            });
    }

    void cancel() override {
        if (!attempt_) return;
        // Clearing done stops an attempt that has not finished; the cancelled flag stops one whose
        // result is already posted but not yet delivered. Both are needed, since finish() has by
        // then moved done into the posted handler.
        attempt_->done = nullptr;
        attempt_->cancelled = true;
        attempt_.reset();
        resolver_.cancel();
        deadline_.cancel();
    }

private:
    // Shared by the handlers of one attempt, so its socket and flags last until the last of them
    // is gone, even after attempt_ has moved on.
    struct Attempt {
        Attempt(asio::io_context& io, Done d) : socket(io), done(std::move(d)) {}
        asio::ip::tcp::socket socket;
        Done done;
        bool cancelled = false;
    };

    // The first of the connection, a failure and the deadline ends the attempt.
    void finish(const std::shared_ptr<Attempt>& a, std::unique_ptr<ByteStream> stream,
                const std::string& error) {
        // An empty done means the attempt has already ended or was cancelled. If the deadline
        // fires first, a connection error that arrives later stops here.
        if (!a->done) return;
        Done done = std::move(a->done);
        a->done = nullptr;
        boost::system::error_code ignored;
        // Without a stream the socket still belongs to the attempt; closing it ends a connection
        // in progress. On success it has already moved into the stream.
        if (!stream) a->socket.close(ignored);
        resolver_.cancel();
        deadline_.cancel();
        // Carries the stream to the caller; if the attempt is cancelled before this runs, the
        // stream is destroyed with the handler, which closes the connection.
        asio::post(io_, [a, done = std::move(done), stream = std::move(stream), error]() mutable {
            if (!a->cancelled) done(std::move(stream), error);
        });
    }

    asio::io_context& io_;
    OpenSettings settings_;
    asio::ip::tcp::resolver resolver_;
    HostTimer deadline_;
    std::shared_ptr<Attempt> attempt_;
};

}  // namespace

std::unique_ptr<LineOpener> make_line_opener(asio::io_context& io, OpenSettings settings) {
    // The port is examined before settings is moved into the chosen opener.
    if (is_gateway(settings.port)) return std::make_unique<GatewayOpener>(io, std::move(settings));
    return std::make_unique<SerialOpener>(io, std::move(settings));
}

}  // namespace monitor
