#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace refhost {

class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Character framing of a serial line.
struct SerialFormat {
    unsigned baud = 9600;
    // The driver's one-byte setting: 1 = 8N1, 2 = 8E1, 3 = 8O1.
    unsigned char setting = 1;
};

// Time to send one character: start bit, 8 data bits, parity if any, stop bit.
std::chrono::microseconds character_time(const SerialFormat& format);

// The bytes of one line, a serial port or a transparent TCP gateway.
class ByteStream {
public:
    using ReadHandler = std::function<void(unsigned char*, std::size_t)>;
    using ErrorHandler = std::function<void(const std::string&)>;

    virtual ~ByteStream() = default;
    // Starts the read loop; each chunk goes to on_bytes, a failure of the
    // line to on_error (after which nothing more is read).
    virtual void start(ReadHandler on_bytes, ErrorHandler on_error) = 0;
    virtual void write(std::vector<unsigned char> bytes, std::function<void()> on_sent) = 0;
    virtual void close() = 0;
};

// Opens "tcp://host:port" as a gateway connection, anything else as a serial
// device, exclusively. Throws PortError naming the port.
std::unique_ptr<ByteStream> open_stream(boost::asio::io_context& io, const std::string& port,
                                        const SerialFormat& format);

}  // namespace refhost
