// The shared string table of a BIFF8 workbook: each distinct cell text stored once.
#include "processing/xls/biff8_sst.h"

#include <algorithm>
#include <functional>

#include "processing/xls/biff8_records.h"
#include "processing/xls/biff8_text.h"

namespace kalvido::xls::biff8 {

namespace {

// The SST holds the table; CONTINUE records carry whatever does not fit in MAX_RECORD_DATA, and
// EXTSST follows with the lookup buckets.
constexpr std::uint16_t ID_CONTINUE = 0x003C;
constexpr std::uint16_t ID_SST = 0x00FC;
constexpr std::uint16_t ID_EXTSST = 0x00FF;

// Excel keeps at most 128 lookup buckets of at least 8 strings each.
constexpr std::size_t MIN_BUCKET_STRINGS = 8;
constexpr std::size_t MAX_BUCKETS = 128;
// Length and option flags of a string; never split across records.
constexpr std::size_t STRING_HEAD = 3;

// One EXTSST entry. stream_pos is the bucket's first string head within the Workbook stream.
// record_offset counts from the start of the SST or CONTINUE record holding that head, its 4-byte
// header included.
struct Bucket {
    std::uint32_t stream_pos;
    std::uint16_t record_offset;
};

// Body bytes appended after the 4-byte header (id and length) of the record begun at record_start.
std::size_t record_data_used(const std::string& out, std::size_t record_start) {
    return out.size() - record_start - 4;
}

// Closes the current record with its final length and opens a CONTINUE; later size checks must use
// the returned position.
std::size_t start_continue(std::string& out, std::size_t record_start) {
    end_record(out, record_start);
    return begin_record(out, ID_CONTINUE);
}

void write_extsst(std::string& out, std::size_t strings_per_bucket,
                  const std::vector<Bucket>& buckets) {
    const auto start = begin_record(out, ID_EXTSST);
    put_u16(out, static_cast<std::uint16_t>(strings_per_bucket));
    for (const auto& bucket : buckets) {
        put_u32(out, bucket.stream_pos);
        put_u16(out, bucket.record_offset);
        // Each entry ends with a reserved zero word, so it takes 8 bytes.
        put_u16(out, 0);
    }
    end_record(out, start);
}

}  // namespace

void SharedStrings::reserve(std::size_t expected) {
    texts_.reserve(expected);
    // The slot count must be a power of two because positions are hash & mask. It is the least one
    // from 16 that is at least twice expected: for 100 texts, 256. The table never shrinks here.
    std::size_t slot_count = 16;
    while (slot_count < 2 * expected) {
        slot_count *= 2;
    }
    if (slot_count > slots_.size()) {
        grow(slot_count);
    }
}

void SharedStrings::grow(std::size_t slot_count) {
    // Rehashes every used slot into the new table by linear probing. The stored hash means no text
    // is hashed again.
    std::vector<Slot> old(slot_count);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.index_plus_one == 0) {
            continue;
        }
        std::size_t pos = slot.hash & mask;
        while (slots_[pos].index_plus_one != 0) {
            pos = (pos + 1) & mask;
        }
        slots_[pos] = slot;
    }
}

std::uint32_t SharedStrings::add(std::string_view text) {
    // Counts every call, duplicates included; write stores it as the SST's total reference count.
    ++total_;
    // Keeps the table at most half full, checked before probing, so a duplicate can also trigger
    // growth. With 16 slots and 8 texts, the ninth call grows to 32.
    if (2 * (texts_.size() + 1) > slots_.size()) {
        grow(slots_.empty() ? 16 : 2 * slots_.size());
    }
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t pos = hash & mask;
    while (slots_[pos].index_plus_one != 0) {
        const Slot& slot = slots_[pos];
        // The stored hash is compared first, so most collisions skip the string comparison.
        if (slot.hash == hash && texts_[slot.index_plus_one - 1] == text) {
            return slot.index_plus_one - 1;
        }
        pos = (pos + 1) & mask;
    }
    // Indices are dense from 0 in insertion order, which is also the order write emits them.
    const auto index = static_cast<std::uint32_t>(texts_.size());
    slots_[pos] = {hash, index + 1};
    texts_.push_back(text);
    text_bytes_ += text.size();
    return index;
}

void SharedStrings::write(std::string& out, std::size_t stream_start) const {
    // At least 8 strings per bucket, more when needed to stay within 128 buckets: 2000 strings
    // give ceil(2000/128) = 16 per bucket, hence 125 buckets.
    const std::size_t per_bucket =
        std::max(MIN_BUCKET_STRINGS, (texts_.size() + MAX_BUCKETS - 1) / MAX_BUCKETS);
    std::vector<Bucket> buckets;
    buckets.reserve(texts_.size() / per_bucket + 1);

    std::size_t record = begin_record(out, ID_SST);
    put_u32(out, total_);
    put_u32(out, static_cast<std::uint32_t>(texts_.size()));
    XlsText text;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
        // The same cut to MAX_CELL_TEXT applies as elsewhere, so length fits the 16-bit field.
        // Reusing text avoids an allocation per string.
        to_xls_text(texts_[i], text);
        const std::size_t char_size = text.wide ? 2 : 1;
        const std::size_t length = text.units.size();
        // The head and the first character go into the same record.
        if (record_data_used(out, record) + STRING_HEAD + (length > 0 ? char_size : 0) >
            MAX_RECORD_DATA) {
            record = start_continue(out, record);
        }
        // The bucket is recorded after any CONTINUE switch, so it points at the head in the record
        // that really holds it.
        if (i % per_bucket == 0) {
            buckets.push_back({static_cast<std::uint32_t>(out.size() - stream_start),
                               static_cast<std::uint16_t>(out.size() - record)});
        }
        put_u16(out, static_cast<std::uint16_t>(length));
        put_u8(out, text.wide ? 1 : 0);
        std::size_t done = 0;
        while (done < length) {
            // Whole characters left in the current record; for wide text an odd spare byte stays
            // unused.
            const std::size_t fit = (MAX_RECORD_DATA - record_data_used(out, record)) / char_size;
            if (fit == 0) {
                // Characters go on in a CONTINUE that starts with the options byte again.
                record = start_continue(out, record);
                put_u8(out, text.wide ? 1 : 0);
                continue;
            }
            const std::size_t count = std::min(length - done, fit);
            put_chars(out, text.units, done, count, text.wide);
            done += count;
        }
    }
    // Closes the last SST or CONTINUE so EXTSST starts a new record.
    end_record(out, record);
    write_extsst(out, per_bucket, buckets);
}

}  // namespace kalvido::xls::biff8
