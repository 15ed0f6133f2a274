#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace monitor {

// Character framing of a serial line.
struct SerialFormat {
    unsigned baud = 9600;
    // The driver's one-byte setting: 1 = 8N1, 2 = 8E1, 3 = 8O1.
    unsigned char setting = 1;
};

// "9600 8N1": speed and framing as people write them.
std::string format_text(const SerialFormat& format);

// Time to send one character: start bit, 8 data bits, parity if any, stop bit.
std::chrono::microseconds character_time(const SerialFormat& format);
// The silence RTU keeps between frames: 3.5 characters, fixed at 1.75 ms
// above 19200 baud.
std::chrono::microseconds interframe_silence(const SerialFormat& format);
// A frame of `bytes` on the wire with the silence before it.
std::chrono::microseconds frame_wire_time(const SerialFormat& format, std::size_t bytes);

// The bytes of one open line: a serial port or a transparent TCP gateway.
class ByteStream {
public:
    // The bytes are the stream's own buffer, lent for the call: the reader
    // may parse them in place (the device's master takes them mutable).
    using ReadHandler = std::function<void(unsigned char*, std::size_t)>;
    using ErrorHandler = std::function<void(const std::string&)>;

    virtual ~ByteStream() = default;
    // Starts the read loop; each chunk goes to on_bytes, a failure of the
    // line (end of file included) to on_error, after which nothing more is
    // read or written.
    virtual void start(ReadHandler on_bytes, ErrorHandler on_error) = 0;
    // One write at a time; on_sent runs once the system has taken every byte.
    // A far end that stops reading leaves it pending until close().
    virtual void write(std::vector<unsigned char> bytes, std::function<void()> on_sent) = 0;
    // Reading stops after the chunk being handed over, so that what arrives
    // meanwhile waits in the system; resume() hands all of it over in one
    // chunk, then reads on. A reader that knows when the rest of a frame is
    // due reads it in one go instead of a chunk per character.
    virtual void hold() = 0;
    virtual void resume() = 0;
    // Bytes received by the system but not yet delivered to on_bytes.
    virtual std::size_t pending_input() const = 0;
    // True where the bytes cross a real wire at the line speed, so that a
    // reply cannot begin before the request has left (not a pty, not TCP).
    virtual bool wire_timed() const = 0;
    virtual void close() = 0;
};

}  // namespace monitor
