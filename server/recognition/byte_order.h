// Numbers read from a file's bytes in either byte order (the caller checks the bounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kalvido::server::detail {

inline std::uint8_t byte_at(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]);
}

// The `count` bytes (at most 4) from `at`, most significant first.
inline std::uint32_t big_endian(std::string_view bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | byte_at(bytes, at + i);
    return value;
}

// The `count` bytes (at most 4) from `at`, least significant first.
inline std::uint32_t little_endian(std::string_view bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | byte_at(bytes, at + i);
    return value;
}

// As a TIFF header ("II" or "MM") says.
inline std::uint32_t in_order(std::string_view bytes, std::size_t at, int count, bool little) {
    return little ? little_endian(bytes, at, count) : big_endian(bytes, at, count);
}

}  // namespace kalvido::server::detail
