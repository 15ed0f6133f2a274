#include "refhost/byte_stream.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <type_traits>

namespace refhost {
namespace asio = boost::asio;

std::chrono::microseconds character_time(const SerialFormat& format) {
    const unsigned bits = format.setting == 1 ? 10U : 11U;
    return std::chrono::microseconds(1000000ULL * bits / format.baud);
}

namespace {

template <class Socket>
class AsioStream : public ByteStream {
public:
    explicit AsioStream(Socket socket) : socket_(std::move(socket)) {}
    ~AsioStream() override { close(); }

    void start(ReadHandler on_bytes, ErrorHandler on_error) override {
        on_bytes_ = std::move(on_bytes);
        on_error_ = std::move(on_error);
        read();
    }

    void write(std::vector<unsigned char> bytes, std::function<void()> on_sent) override {
        auto frame = std::make_shared<std::vector<unsigned char>>(std::move(bytes));
        asio::async_write(socket_, asio::buffer(*frame),
                          [this, frame, on_sent](const boost::system::error_code& ec, std::size_t) {
                              if (ec) {
                                  if (ec != asio::error::operation_aborted) on_error_(ec.message());
                                  return;
                              }
                              on_sent();
                          });
    }

    void close() override {
        // A pty keeps the exclusive flag while its other end is open: give it
        // back, or a restarted host (not root) could not open the line again.
        if constexpr (std::is_same_v<Socket, asio::serial_port>) {
            if (socket_.is_open()) ioctl(socket_.native_handle(), TIOCNXCL);
        }
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    void read() {
        socket_.async_read_some(asio::buffer(buffer_),
                                [this](const boost::system::error_code& ec, std::size_t n) {
                                    if (ec) {
                                        if (ec != asio::error::operation_aborted)
                                            on_error_(ec.message());
                                        return;
                                    }
                                    on_bytes_(buffer_.data(), n);
                                    read();
                                });
    }

    Socket socket_;
    std::array<unsigned char, 512> buffer_{};
    ReadHandler on_bytes_;
    ErrorHandler on_error_;
};

std::unique_ptr<ByteStream> open_gateway(asio::io_context& io, const std::string& port) {
    const std::string address = port.substr(6);
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
        throw PortError(port + ": expected tcp://host:port");
    }
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(io);
    const auto endpoints =
        resolver.resolve(address.substr(0, colon), address.substr(colon + 1), ec);
    if (!ec) asio::connect(socket, endpoints, ec);
    if (ec) throw PortError(port + ": cannot connect: " + ec.message());
    socket.set_option(asio::ip::tcp::no_delay(true));
    return std::make_unique<AsioStream<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<ByteStream> open_serial(asio::io_context& io, const std::string& port,
                                        const SerialFormat& format) {
    asio::serial_port serial(io);
    boost::system::error_code ec;
    serial.open(port, ec);
    if (ec) throw PortError(port + ": cannot be opened: " + ec.message());

    // TIOCEXCL refuses later opens by other programs (root excepted); the
    // lock also stops a second host started as root.
    const int fd = serial.native_handle();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        throw PortError(port + ": busy, another program holds it");
    if (ioctl(fd, TIOCEXCL) != 0) {
        throw PortError(port + ": cannot be opened exclusively: " + std::strerror(errno));
    }

    using P = asio::serial_port_base::parity;
    const P::type parity = format.setting == 2 ? P::even : format.setting == 3 ? P::odd : P::none;
    serial.set_option(asio::serial_port_base::baud_rate(format.baud), ec);
    if (!ec) serial.set_option(asio::serial_port_base::character_size(8), ec);
    if (!ec) serial.set_option(P(parity), ec);
    if (!ec)
        serial.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one),
                          ec);
    if (!ec)
        serial.set_option(
            asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none), ec);
    if (ec)
        throw PortError(port + ": cannot be set to " + std::to_string(format.baud) +
                        " baud: " + ec.message());
    return std::make_unique<AsioStream<asio::serial_port>>(std::move(serial));
}

}  // namespace

std::unique_ptr<ByteStream> open_stream(asio::io_context& io, const std::string& port,
                                        const SerialFormat& format) {
    if (port.rfind("tcp://", 0) == 0) return open_gateway(io, port);
    if (format.setting < 1 || format.setting > 3) {
        throw PortError(port + ": unknown serial setting " + std::to_string(format.setting));
    }
    return open_serial(io, port, format);
}

}  // namespace refhost
