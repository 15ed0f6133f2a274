#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "monitor/line/byte_stream.h"

namespace monitor {

// Opens one line, again and again over its life. Opening never blocks the
// event loop: a gateway is resolved and connected asynchronously under a
// deadline.
class LineOpener {
public:
    // Exactly one of stream and error is set.
    using Done = std::function<void(std::unique_ptr<ByteStream> stream, const std::string& error)>;

    virtual ~LineOpener() = default;
    // Calls done once, later, from the event loop (never from inside open),
    // unless cancel() comes first.
    virtual void open(Done done) = 0;
    virtual void cancel() = 0;
};

struct OpenSettings {
    std::string port;  // a device path or a gateway (monitor/base/line_port.h)
    SerialFormat format;
    std::chrono::milliseconds connect_timeout{5000};
};

// A serial device is opened exclusively at the format's speed and framing;
// a gateway connection gets TCP keepalive and a user timeout, so a dead
// peer is noticed.
std::unique_ptr<LineOpener> make_line_opener(boost::asio::io_context& io, OpenSettings settings);

// True when the port names a TCP gateway.
bool is_gateway(const std::string& port);

}  // namespace monitor
