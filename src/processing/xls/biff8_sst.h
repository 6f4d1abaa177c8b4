// The shared string table of a BIFF8 workbook: each distinct cell text stored once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalvido::xls::biff8 {

class SharedStrings {
public:
    // Room for about expected distinct texts before the lookup table grows.
    void reserve(std::size_t expected);

    // The table index of text (UTF-8), adding it when new; counts one more reference.
    // The characters must stay alive until write has run.
    std::uint32_t add(std::string_view text);

    std::size_t unique_count() const { return texts_.size(); }
    std::uint32_t total_count() const { return total_; }
    // Bytes of UTF-8 text held, for sizing the output buffer.
    std::size_t text_bytes() const { return text_bytes_; }

    // Appends SST with its CONTINUE records, then EXTSST; the Workbook stream starts at
    // stream_start in out.
    void write(std::string& out, std::size_t stream_start) const;

private:
    // Open addressing keeps the lookup of tens of thousands of short texts cache-friendly.
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t index_plus_one = 0;  // 0: free
    };
    void grow(std::size_t slot_count);

    std::vector<Slot> slots_;
    std::vector<std::string_view> texts_;
    std::uint32_t total_ = 0;
    std::size_t text_bytes_ = 0;
};

}  // namespace kalvido::xls::biff8
