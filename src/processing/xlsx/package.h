// The zip container of a workbook, edited in memory: replaced parts are compressed anew,
// every other entry is carried over as its original compressed bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "processing/xlsx/deflate.h"

namespace kalvido::xlsx {

// Stated limits, checked before anything is allocated for what a file claims: a package
// file, one part's uncompressed text, and the number of entries.
inline constexpr uint64_t MAX_PACKAGE_BYTES = 256ull << 20;
inline constexpr uint64_t MAX_PART_BYTES = 256ull << 20;
inline constexpr uint64_t MAX_ENTRIES = 65536;

class Package {
public:
    // Opens the bytes of an existing package; throws std::runtime_error when they are not
    // a readable zip archive, are past a limit, or name one entry twice (readers disagree
    // on which copy counts).
    static Package open(std::string bytes);
    // An empty package that parts are added to.
    static Package create();

    Package(Package&&) noexcept;
    Package& operator=(Package&&) noexcept;
    ~Package();

    // Part names are compared without regard to case, as the package rules say; a leading
    // "/" is ignored.
    bool contains(std::string_view part) const;
    // Throws std::runtime_error when the part is missing, its data is damaged, or it
    // inflates past MAX_PART_BYTES. The text has capacity for `room` bytes more, so that
    // it can grow where it lies.
    std::string read(std::string_view part, size_t room = 0) const;
    // Replaces the part, or adds it at the end.
    void write(std::string_view part, std::string data);
    // The same with the stream deflate() made of the data beforehand, e.g. beside other
    // work on the text.
    void write(std::string_view part, std::string data, Deflated packed);
    // The stream write() stores for a part's text, at the level set. Safe on any thread.
    static Deflated deflate(std::string_view data);
    // The same for a text with a stretch made into `piece` by deflate_piece() (see
    // deflate_around()), and that piece, at the level set.
    static Deflated deflate(std::string_view data, size_t piece_begin, size_t piece_size,
                            std::string_view piece);
    static std::string deflate_piece(std::string_view data);

    // The bytes of the whole package with every change applied. The package cannot be
    // used afterwards, but for check_saved().
    std::string save();

    // Reads the bytes save() gave as a zip reader would and checks every entry, without
    // inflating those carried over: a replaced part must be stored as the stream that was
    // made for it, and that stream must inflate to exactly the text written; a part
    // carried over must have the sizes, method and CRC it had. Throws std::runtime_error
    // when anything differs.
    void check_saved(std::string_view saved) const;
    // The text a replaced part was given, moved out, once the saved bytes are checked.
    std::string take_written(std::string_view part);

    // Deflate level of replaced parts (1 fastest .. 9 smallest).
    static void set_compression_level(int level);

private:
    struct State;
    explicit Package(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kalvido::xlsx
