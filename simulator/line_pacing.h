#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

// A pty passes bytes the moment they are written; a 9600-baud 8N1 line takes
// ten bits a character. In paced mode the slave keeps that timing itself.
namespace line_pacing {

using Clock = std::chrono::steady_clock;

inline constexpr unsigned kBaud = 9600;
inline constexpr unsigned kBitsPerCharacter = 10;  // start, 8 data, stop
inline constexpr std::chrono::nanoseconds kCharacterTime{1'000'000'000LL * kBitsPerCharacter /
                                                         kBaud};
// Modbus RTU's gap between frames, 3.5 characters.
inline constexpr std::chrono::nanoseconds kSilence = kCharacterTime * 7 / 2;

// When a request of `length` bytes ends on the wire. On a pty the master's
// whole request arrives at once, so its wire time runs from the first byte's
// arrival; bytes that came later than that moved the end with them.
Clock::time_point request_end(Clock::time_point first_arrival, Clock::time_point last_arrival,
                              std::size_t length);

// Writes `frame` to `fd` one byte at a time, byte i once its ten bits would
// have crossed the line after `start` (start + (i + 1) characters). Each byte
// is due by the clock, so a late wake-up sends what is due at once rather
// than stretching the frame. Returns false when `stop` came first; throws
// std::runtime_error when the line fails.
bool write_paced(int fd, const std::vector<std::uint8_t>& frame, Clock::time_point start,
                 const volatile std::sig_atomic_t& stop);

}  // namespace line_pacing
