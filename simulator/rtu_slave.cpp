#include "simulator/rtu_slave.h"

#include <modbus/modbus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "simulator/rtu_frame.h"

namespace {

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
    int function;
    unsigned start;
    unsigned count;
};

Request decode_request(const std::uint8_t* bytes, int length, int header) {
    const auto at = [&](int i) { return static_cast<unsigned>(bytes[header + i]); };
    return {bytes, length, static_cast<int>(at(0)), (at(1) << 8) | at(2), (at(3) << 8) | at(4)};
}

// The exception a request earns by itself, or 0 when it is answerable.
int exception_for(const Request& r) {
    if (r.function != MODBUS_FC_READ_HOLDING_REGISTERS) return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (r.count < 1 || r.count > MODBUS_MAX_READ_REGISTERS) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    if (!RegisterImage::serves(r.start, r.count)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    return 0;
}

bool is_round_start(const Request& r) {
    return r.function == MODBUS_FC_READ_HOLDING_REGISTERS && r.start == kPollBlocks[0].start &&
           r.count == kPollBlocks[0].count;
}

class RtuSlave {
public:
    RtuSlave(const SlaveOptions& options, ScenarioPlayer& player)
        : options_(options), player_(player) {
        ctx_.reset(modbus_new_rtu(options.port.c_str(), 9600, 'N', 8, 1));
        if (!ctx_ || modbus_set_slave(ctx_.get(), options.slave) != 0 ||
            modbus_connect(ctx_.get()) != 0) {
            throw std::runtime_error("cannot open " + options.port + ": " + modbus_strerror(errno));
        }
        // Wake up regularly so that a stop request is seen while the line is idle.
        modbus_set_indication_timeout(ctx_.get(), 0, 200000);
        mapping_.nb_registers = static_cast<int>(player.image().size());
        mapping_.tab_registers = player.image().from(0);
        // Tells scripts and tests that requests will be heard from now on.
        std::cout << "varnok-sim: serving slave " << options.slave << " on " << options.port
                  << std::endl;
    }

    void serve(const volatile std::sig_atomic_t& stop) {
        std::vector<std::uint8_t> buffer(MODBUS_RTU_MAX_ADU_LENGTH);
        const int header = modbus_get_header_length(ctx_.get());
        while (stop == 0) {
            const int length = modbus_receive(ctx_.get(), buffer.data());
            if (length > 0) {
                handle(decode_request(buffer.data(), length, header), stop);
            } else if (length < 0 && (errno == EBADF || errno == EIO || errno == ECONNRESET)) {
                throw std::runtime_error(options_.port + ": " + modbus_strerror(errno));
            }
            // Otherwise: idle, a request for another slave, or a garbled one.
        }
    }

private:
    void handle(const Request& request, const volatile std::sig_atomic_t& stop) {
        ++requests_;
        if (is_round_start(request)) player_.start_round();
        const Fault fault = options_.faults.fault_for(requests_);
        if (options_.verbose) {
            std::cout << "request " << requests_ << ": function " << request.function << " start "
                      << request.start << " count " << request.count << " round "
                      << player_.rounds() << " fault " << fault_name(fault) << std::endl;
        }
        switch (fault) {
            case Fault::Silent: return;
            case Fault::Exception:
                modbus_reply_exception(ctx_.get(), request.bytes,
                                       MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
                return;
            case Fault::Corrupt: send_corrupted(request); return;
            case Fault::Delay: sleep_unless_stopped(options_.delay, stop); break;
            case Fault::None: break;
        }
        if (const int exception = exception_for(request)) {
            modbus_reply_exception(ctx_.get(), request.bytes, static_cast<unsigned>(exception));
        } else {
            modbus_reply(ctx_.get(), request.bytes, request.length, &mapping_);
        }
    }

    // The reply the request would get, with the last byte before the CRC
    // flipped: the length still reads right, so the master sees a CRC error.
    void send_corrupted(const Request& request) {
        std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(options_.slave)};
        if (const int exception = exception_for(request)) {
            pdu.push_back(static_cast<std::uint8_t>(request.function | 0x80));
            pdu.push_back(static_cast<std::uint8_t>(exception));
        } else {
            pdu.push_back(static_cast<std::uint8_t>(request.function));
            pdu.push_back(static_cast<std::uint8_t>(request.count * 2));
            for (unsigned i = 0; i < request.count; ++i) {
                const std::uint16_t value = player_.image().get(request.start + i);
                pdu.push_back(static_cast<std::uint8_t>(value >> 8));
                pdu.push_back(static_cast<std::uint8_t>(value & 0xFFU));
            }
        }
        std::vector<std::uint8_t> frame = rtu_frame(std::move(pdu));
        frame[frame.size() - 3] ^= 0xFFU;
        if (write(modbus_get_socket(ctx_.get()), frame.data(), frame.size()) < 0) {
            throw std::runtime_error(options_.port + ": " + std::strerror(errno));
        }
    }

    static void sleep_unless_stopped(std::chrono::milliseconds delay,
                                     const volatile std::sig_atomic_t& stop) {
        const auto until = std::chrono::steady_clock::now() + delay;
        while (stop == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const SlaveOptions& options_;
    ScenarioPlayer& player_;
    ModbusContext ctx_;
    modbus_mapping_t mapping_{};
    unsigned requests_ = 0;
};

}  // namespace

void serve_rtu(const SlaveOptions& options, ScenarioPlayer& player,
               const volatile std::sig_atomic_t& stop) {
    RtuSlave(options, player).serve(stop);
}
