#include "simulator/rtu_slave.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simulator/line_pacing.h"
#include "simulator/round_stamp.h"
#include "simulator/rtu_frame.h"

namespace {

using line_pacing::Clock;
using std::chrono::milliseconds;

// While the line is idle the loop wakes this often to see a stop request.
constexpr milliseconds kIdleWake{200};
// A frame whose next byte takes longer was cut short (libmodbus's default).
constexpr milliseconds kByteTimeout{500};
constexpr std::size_t kCrcLength = 2;
constexpr const char* kModbusTcpScheme = "modbus-tcp://";

struct ModbusContextDeleter {
    void operator()(modbus_t* ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using ModbusContext = std::unique_ptr<modbus_t, ModbusContextDeleter>;

struct Request {
    const std::uint8_t* bytes;  // the whole received frame
    int length;
    int address;
    int function;
    unsigned start;
    unsigned count;
    Clock::time_point wire_end{};  // when its last byte has crossed the line
};

// A request frame as received, with the arrival of its first and last bytes.
struct ReceivedFrame {
    std::vector<std::uint8_t> bytes;
    Clock::time_point first;
    Clock::time_point last;
};

// Where libmodbus writes a reply that is not to go out as it is: in paced
// mode to be put on the line byte by byte, in Modbus TCP mode to be kept (a
// stale reply sends it again) or altered. libmodbus writes a whole frame at
// once, with send() on TCP: a socket pair takes both.
class ReplyTap {
public:
    ReplyTap() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
            throw std::runtime_error(std::string("cannot make a socket pair: ") +
                                     std::strerror(errno));
        }
    }
    ~ReplyTap() {
        close(fds_[0]);
        close(fds_[1]);
    }
    ReplyTap(const ReplyTap&) = delete;
    ReplyTap& operator=(const ReplyTap&) = delete;

    int input() const { return fds_[1]; }
    // What was written since the last call.
    std::vector<std::uint8_t> take() const {
        std::vector<std::uint8_t> frame(MODBUS_TCP_MAX_ADU_LENGTH);
        const ssize_t n = read(fds_[0], frame.data(), frame.size());
        frame.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return frame;
    }

private:
    int fds_[2] = {-1, -1};
};

// `header` bytes before the function, the last of them the address (the
// unit id on Modbus TCP); `trailer` after the PDU (the CRC on RTU).
Request decode_request(const std::vector<std::uint8_t>& frame, int header, std::size_t trailer) {
    // Frames of other functions may be shorter; fields they lack read as 0.
    const auto at = [&](int i) {
        const auto k = static_cast<std::size_t>(header + i);
        return k + trailer < frame.size() ? static_cast<unsigned>(frame[k]) : 0U;
    };
    return {frame.data(),
            static_cast<int>(frame.size()),
            static_cast<int>(frame[static_cast<std::size_t>(header - 1)]),
            static_cast<int>(at(0)),
            (at(1) << 8) | at(2),
            (at(3) << 8) | at(4)};
}

bool crc_matches(const std::vector<std::uint8_t>& frame) {
    const std::size_t body = frame.size() - kCrcLength;
    const std::uint16_t crc = modbus_crc16(frame.data(), body);
    return frame[body] == (crc & 0xFFU) && frame[body + 1] == (crc >> 8);
}

// The exception a request earns by itself, or 0 when it is answerable.
int exception_for(const Request& r) {
    if (r.function != MODBUS_FC_READ_HOLDING_REGISTERS) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (r.count < 1 || r.count > MODBUS_MAX_READ_REGISTERS)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (!RegisterImage::serves(r.start, r.count)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    return 0;
}

bool is_round_start(const Request& r) {
    return r.function == MODBUS_FC_READ_HOLDING_REGISTERS && r.start == kPollBlocks[0].start &&
           r.count == kPollBlocks[0].count;
}

// What one served address owns: its registers, played from its scenario, and
// the count of requests to it, which the fault plan goes by.
struct Unit {
    Unit(int served_address, Scenario scenario)
        : address(served_address), player(std::move(scenario)) {}
    int address;
    ScenarioPlayer player;
    unsigned requests = 0;
    std::map<unsigned, unsigned> requests_from;  // by first register
    // Modbus TCP: the last reply sent to a read from each first register,
    // old transaction id and all.
    std::map<unsigned, std::vector<std::uint8_t>> last_reply_from;
};

std::string served_list(const std::vector<Unit>& units) {
    std::string list = units.size() == 1 ? "slave " : "slaves ";
    for (std::size_t i = 0; i < units.size(); ++i) {
        list += (i == 0 ? "" : ", ") + std::to_string(units[i].address);
    }
    return list;
}

// libmodbus's context keeps one slave address and drops requests to any other
// while receiving, so frames are read here and only the reply goes through
// libmodbus, with the context set to the request's address.
class RtuSlave {
public:
    explicit RtuSlave(const SlaveOptions& options)
        : options_(options), tcp_(serves_modbus_tcp(options.port)) {
        units_.reserve(options.slaves.size());
        for (const ServedSlave& s : options.slaves) units_.emplace_back(s.address, s.scenario);
        if (options.paced || tcp_) tap_ = std::make_unique<ReplyTap>();
        if (tcp_) {
            listen_tcp();
        } else {
            ctx_.reset(modbus_new_rtu(options.port.c_str(), 9600, 'N', 8, 1));
            if (!ctx_ || modbus_connect(ctx_.get()) != 0) {
                throw std::runtime_error("cannot open " + options.port + ": " +
                                         modbus_strerror(errno));
            }
        }
        // Tells scripts and tests that requests will be heard from now on.
        std::cout << "varnok-sim: serving " << served_list(units_) << " on " << options.port
                  << std::endl;
    }

    ~RtuSlave() {
        if (listener_ >= 0) close(listener_);
    }
    RtuSlave(const RtuSlave&) = delete;
    RtuSlave& operator=(const RtuSlave&) = delete;

    void serve(const volatile std::sig_atomic_t& stop) {
        const int header = modbus_get_header_length(ctx_.get());
        while (stop == 0) {
            const ReceivedFrame frame = tcp_ ? next_tcp_frame() : next_frame();
            if (frame.bytes.empty()) continue;  // idle, or a frame cut short
            if (!tcp_ && !crc_matches(frame.bytes)) {
                // Whatever follows belongs to the garbled frame: start afresh.
                tcflush(modbus_get_socket(ctx_.get()), TCIFLUSH);
                rx_.clear();
                continue;
            }
            Request request = decode_request(frame.bytes, header, tcp_ ? 0 : kCrcLength);
            request.wire_end =
                line_pacing::request_end(frame.first, frame.last, frame.bytes.size());
            Unit* unit = unit_for(request.address);
            if (unit == nullptr) {
                // Another slave's, or a broadcast (never a read): no reply.
                if (options_.verbose) {
                    std::cout << "request to slave " << request.address << " ignored" << std::endl;
                }
                continue;
            }
            modbus_set_slave(ctx_.get(), unit->address);
            handle(*unit, request, stop);
        }
    }

private:
    Unit* unit_for(int address) {
        for (Unit& unit : units_) {
            if (unit.address == address) return &unit;
        }
        return nullptr;
    }

    // "modbus-tcp://HOST:PORT": listens there for one master at a time.
    void listen_tcp() {
        const std::string address = options_.port.substr(std::strlen(kModbusTcpScheme));
        const auto colon = address.rfind(':');
        if (colon == std::string::npos || colon == 0) fail("expected modbus-tcp://HOST:PORT");
        const int port = std::atoi(address.c_str() + colon + 1);
        ctx_.reset(modbus_new_tcp(address.substr(0, colon).c_str(), port));
        if (!ctx_) fail(modbus_strerror(errno));
        listener_ = modbus_tcp_listen(ctx_.get(), 1);
        if (listener_ < 0) fail(std::string("cannot listen: ") + modbus_strerror(errno));
    }

    // The next request from the master, whole (libmodbus frames it by its
    // MBAP header); empty while nobody is connected or nothing came. A master
    // that leaves, or sends what is not a frame, loses its connection and the
    // next one is taken.
    ReceivedFrame next_tcp_frame() {
        if (modbus_get_socket(ctx_.get()) < 0 && !accept_master()) return {};
        pollfd master{modbus_get_socket(ctx_.get()), POLLIN, 0};
        const int ready = poll(&master, 1, static_cast<int>(kIdleWake.count()));
        if (ready < 0 && errno != EINTR) fail(std::strerror(errno));
        if (ready <= 0) return {};
        std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
        const int n = modbus_receive(ctx_.get(), query.data());
        if (n <= 0) {
            drop_master();
            return {};
        }
        query.resize(static_cast<std::size_t>(n));
        const auto now = Clock::now();
        return {std::move(query), now, now};
    }

    bool accept_master() {
        pollfd listener{listener_, POLLIN, 0};
        const int ready = poll(&listener, 1, static_cast<int>(kIdleWake.count()));
        if (ready < 0 && errno != EINTR) fail(std::strerror(errno));
        return ready > 0 && modbus_tcp_accept(ctx_.get(), &listener_) >= 0;
    }

    void drop_master() {
        close(modbus_get_socket(ctx_.get()));
        modbus_set_socket(ctx_.get(), -1);
    }

    // The next whole frame from the line; empty when the line stayed idle or
    // a frame broke off. Bytes after the frame wait for the next call.
    ReceivedFrame next_frame() {
        for (;;) {
            const std::size_t length = request_frame_length(rx_.data(), rx_.size());
            if (length != 0 && rx_.size() >= length) {
                const auto end = rx_.begin() + static_cast<std::ptrdiff_t>(length);
                ReceivedFrame frame{{rx_.begin(), end}, rx_first_, rx_last_};
                rx_.erase(rx_.begin(), end);
                rx_first_ = rx_last_;  // what is left came in the latest read
                return frame;
            }
            if (!read_some(rx_.empty() ? kIdleWake : kByteTimeout)) {
                rx_.clear();
                return {};
            }
        }
    }

    // Appends what arrives within `timeout`; false when nothing did (or a
    // signal came, perhaps a stop request).
    bool read_some(milliseconds timeout) {
        pollfd line{modbus_get_socket(ctx_.get()), POLLIN, 0};
        const int ready = poll(&line, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno != EINTR) fail(std::strerror(errno));
        if (ready <= 0) return false;
        std::uint8_t chunk[MODBUS_RTU_MAX_ADU_LENGTH];
        const ssize_t n = read(line.fd, chunk, sizeof chunk);
        if (n > 0) {
            rx_last_ = Clock::now();
            if (rx_.empty()) rx_first_ = rx_last_;
            rx_.insert(rx_.end(), chunk, chunk + n);
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        fail(n == 0 ? "the line was closed" : std::strerror(errno));
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error(options_.port + ": " + why);
    }

    void handle(Unit& unit, const Request& request, const volatile std::sig_atomic_t& stop) {
        ++unit.requests;
        if (is_round_start(request)) {
            unit.player.start_round();
            if (options_.stamp_rounds) stamp_round(unit.player.image(), unit.player.rounds());
        }
        const Fault fault = options_.faults.fault_for(
            {unit.requests, request.start, ++unit.requests_from[request.start]});
        if (options_.verbose) {
            std::cout << "request " << unit.requests << " to slave " << unit.address
                      << ": function " << request.function << " start " << request.start
                      << " count " << request.count << " round " << unit.player.rounds()
                      << " fault " << fault_name(fault) << std::endl;
        }
        if (tcp_) {
            handle_tcp(unit, request, fault, stop);
            return;
        }
        switch (fault) {
            case Fault::Silent: return;
            case Fault::Exception:
                send(request, stop, [&] {
                    modbus_reply_exception(ctx_.get(), request.bytes,
                                           MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
                });
                return;
            case Fault::Corrupt:
                send(request, stop, [&] { send_corrupted(unit, request); });
                return;
            case Fault::Delay: sleep_unless_stopped(options_.delay, stop); break;
            case Fault::Stale:  // refused on a serial line: it has no transaction ids
            case Fault::None: break;
        }
        send(request, stop, [&] { reply_normally(unit, request); });
    }

    // The same faults over Modbus TCP, where a frame has no CRC to break: a
    // corrupt reply carries protocol id 1. A stale one is the last reply to
    // a read from the same register, old transaction id and all, sent just
    // before the right reply.
    void handle_tcp(Unit& unit, const Request& request, Fault fault,
                    const volatile std::sig_atomic_t& stop) {
        switch (fault) {
            case Fault::Silent: return;
            case Fault::Exception:
                put_on_line(tapped([&] {
                    modbus_reply_exception(ctx_.get(), request.bytes,
                                           MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
                }));
                return;
            case Fault::Delay: sleep_unless_stopped(options_.delay, stop); break;
            case Fault::Stale: {
                const auto old = unit.last_reply_from.find(request.start);
                if (old != unit.last_reply_from.end()) put_on_line(old->second);
                break;
            }
            case Fault::Corrupt:
            case Fault::None: break;
        }
        std::vector<std::uint8_t> reply = tapped([&] { reply_normally(unit, request); });
        unit.last_reply_from[request.start] = reply;
        if (fault == Fault::Corrupt && reply.size() > 3) reply[3] ^= 0x01U;
        put_on_line(reply);
    }

    // What `write_reply` writes to the context's socket.
    template <typename WriteReply>
    std::vector<std::uint8_t> tapped(WriteReply&& write_reply) {
        const int line = modbus_get_socket(ctx_.get());
        modbus_set_socket(ctx_.get(), tap_->input());
        write_reply();
        modbus_set_socket(ctx_.get(), line);
        return tap_->take();
    }

    // A master gone meanwhile is noticed by the next receive.
    void put_on_line(const std::vector<std::uint8_t>& frame) const {
        if (::send(modbus_get_socket(ctx_.get()), frame.data(), frame.size(), MSG_NOSIGNAL) < 0 &&
            options_.verbose) {
            std::cout << "reply not sent: " << std::strerror(errno) << std::endl;
        }
    }

    void reply_normally(Unit& unit, const Request& request) {
        if (const int exception = exception_for(request)) {
            modbus_reply_exception(ctx_.get(), request.bytes, static_cast<unsigned>(exception));
        } else {
            modbus_mapping_t mapping{};
            mapping.nb_registers = static_cast<int>(unit.player.image().size());
            mapping.tab_registers = unit.player.image().from(0);
            modbus_reply(ctx_.get(), request.bytes, request.length, &mapping);
        }
    }

    // Runs `write_reply`, which writes to the context's socket: straight onto
    // the line, or in paced mode into the tap and from there onto the line at
    // the line speed, once the request has ended and the gap after it passed.
    template <typename WriteReply>
    void send(const Request& request, const volatile std::sig_atomic_t& stop,
              WriteReply&& write_reply) {
        if (!tap_) {
            write_reply();
            return;
        }
        const int line = modbus_get_socket(ctx_.get());
        const std::vector<std::uint8_t> frame = tapped(write_reply);
        // A slave that took longer than the gap (a delay fault) starts late.
        const Clock::time_point start =
            std::max(request.wire_end + line_pacing::kSilence, Clock::now());
        try {
            line_pacing::write_paced(line, frame, start, stop);
        } catch (const std::runtime_error& e) {
            fail(e.what());
        }
    }

    // The reply the request would get, with the last byte before the CRC
    // flipped: the length still reads right, so the master sees a CRC error.
    void send_corrupted(Unit& unit, const Request& request) {
        std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(unit.address)};
        if (const int exception = exception_for(request)) {
            pdu.push_back(static_cast<std::uint8_t>(request.function | 0x80));
            pdu.push_back(static_cast<std::uint8_t>(exception));
        } else {
            pdu.push_back(static_cast<std::uint8_t>(request.function));
            pdu.push_back(static_cast<std::uint8_t>(request.count * 2));
            for (unsigned i = 0; i < request.count; ++i) {
                const std::uint16_t value = unit.player.image().get(request.start + i);
                pdu.push_back(static_cast<std::uint8_t>(value >> 8));
                pdu.push_back(static_cast<std::uint8_t>(value & 0xFFU));
            }
        }
        std::vector<std::uint8_t> frame = rtu_frame(std::move(pdu));
        frame[frame.size() - 3] ^= 0xFFU;
        if (write(modbus_get_socket(ctx_.get()), frame.data(), frame.size()) < 0) {
            fail(std::strerror(errno));
        }
    }

    static void sleep_unless_stopped(milliseconds delay, const volatile std::sig_atomic_t& stop) {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (stop == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

    const SlaveOptions& options_;
    const bool tcp_;
    int listener_ = -1;  // Modbus TCP only
    std::vector<Unit> units_;
    ModbusContext ctx_;
    std::unique_ptr<ReplyTap> tap_;  // paced mode only
    std::vector<std::uint8_t> rx_;   // received bytes not yet taken as a frame
    Clock::time_point rx_first_;     // arrival of rx_'s first byte
    Clock::time_point rx_last_;      // arrival of its latest bytes
};

}  // namespace

bool serves_modbus_tcp(const std::string& port) {
    return port.rfind(kModbusTcpScheme, 0) == 0;
}

void serve_rtu(const SlaveOptions& options, const volatile std::sig_atomic_t& stop) {
    RtuSlave(options).serve(stop);
}
