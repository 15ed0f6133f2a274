#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Reads a fuzz input from the front, so that a seed file reads in the order
// of the operations it describes. Past the end every read yields zeros.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t word() {
        const unsigned high = byte();
        return static_cast<std::uint16_t>((high << 8) | byte());
    }
    std::uint32_t word32() {
        const std::uint32_t high = word();
        return (high << 16) | word();
    }
    // Up to n bytes; fewer when the input ends first.
    std::vector<unsigned char> bytes(std::size_t n) {
        const std::size_t take = n < size_ - pos_ ? n : size_ - pos_;
        std::vector<unsigned char> out(data_ + pos_, data_ + pos_ + take);
        pos_ += take;
        return out;
    }
    std::vector<unsigned char> rest() { return empty() ? std::vector<unsigned char>() : bytes(size_ - pos_); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};
