// The workbook's zip container through libzip, opened from and saved to memory.
#include "processing/xlsx/package.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include <zip.h>

#include "common/text.h"
#include "processing/xlsx/deflate.h"

namespace kalvido::xlsx {
namespace {

// Level 1 deflates a sheet of tens of thousands of rows several times faster than libzip's
// default (the best compression) for a file about a quarter larger.
std::atomic<int> compression_level{1};

// Strips every leading '/', so "/xl/workbook.xml" and "xl/workbook.xml" name the same entry; case
// is kept, and callers lower it themselves where a map key is needed.
std::string part_name(std::string_view part) {
    while (!part.empty() && part.front() == '/') part.remove_prefix(1);
    return std::string(part);
}

// The message is `what` alone when no error is given or libzip's text for it is empty, otherwise
// `what` followed by ": " and that text.
[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
    const std::string detail = error ? zip_error_strerror(error) : "";
    throw std::runtime_error(detail.empty() ? what : what + ": " + detail);
}

// The commands every in-memory source of ours answers alike, reading `bytes` from
// `read_at`; nothing for the commands a source answers its own way.
std::optional<zip_int64_t> read_command(std::string_view bytes, zip_uint64_t& read_at,
                                        zip_error_t& error, void* data, zip_uint64_t length,
                                        zip_source_cmd_t command) {
    // OPEN rewinds, so each time libzip opens the source it reads the bytes from their start.
    switch (command) {
        case ZIP_SOURCE_OPEN:
            read_at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // A read never goes past the end of `bytes`: at the end the count is 0, which tells
            // libzip the data is done.
            const zip_uint64_t count = std::min<zip_uint64_t>(length, bytes.size() - read_at);
            std::memcpy(data, bytes.data() + read_at, count);
            read_at += count;
            return static_cast<zip_int64_t>(count);
        }
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_ERROR:
            // Hands libzip the error this source recorded, from a failed seek or an unsupported
            // command, through the buffer libzip passes in.
            return zip_error_to_data(&error, data, length);
        default:
            // STAT, SUPPORTS and the seek and write commands are left to each caller's own switch.
            return std::nullopt;
    }
}

// The archive's bytes in memory as a libzip source that can also be written: zip_close
// writes the new archive beside the old one and commits it in its place. (libzip's own
// buffer source shares and then frees memory it does not own when it clones on write.)
struct MemoryArchive {
    // The archive as libzip reads it: the opened bytes at first, and after COMMIT_WRITE the
    // archive zip_close wrote, which save() then moves out.
    std::string in;
    // The archive being written, between BEGIN_WRITE and COMMIT_WRITE or ROLLBACK_WRITE.
    std::string out;
    zip_uint64_t read_at = 0;
    zip_uint64_t write_at = 0;
    size_t expected_size = 0;  // room reserved for the new archive
    // Set by failed seeks and refused commands and reported to libzip on ZIP_SOURCE_ERROR;
    // initialised and freed with the object.
    zip_error_t error;

    MemoryArchive() { zip_error_init(&error); }
    ~MemoryArchive() { zip_error_fini(&error); }

    // libzip passes back the MemoryArchive given to zip_source_function_create, so the object must
    // outlive the archive reading it; State holds it as a member and discards the archive in its
    // destructor's body, before any member is destroyed.
    static zip_int64_t callback(void* self, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        return static_cast<MemoryArchive*>(self)->handle(data, length, command);
    }

    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        if (const auto done = read_command(in, read_at, error, data, length, command)) return *done;
        switch (command) {
            case ZIP_SOURCE_STAT: {
                auto* info = static_cast<zip_stat_t*>(data);
                zip_stat_init(info);
                info->size = in.size();
                info->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_SEEK: {
                // The helper reads libzip's seek arguments from `data` and counts from the current
                // position, the start or the end; an offset before the start or past the end sets
                // `error` and the seek is refused.
                const zip_int64_t at =
                    zip_source_seek_compute_offset(read_at, in.size(), data, length, &error);
                if (at < 0) return -1;
                read_at = static_cast<zip_uint64_t>(at);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(read_at);
            // Reserving the size save() expects lets the new archive be written up to that size
            // without the string reallocating.
            case ZIP_SOURCE_BEGIN_WRITE:
                out.clear();
                out.reserve(expected_size);
                write_at = 0;
                return 0;
            case ZIP_SOURCE_WRITE: {
                // Appended as a rule; only a header written again lands inside.
                if (write_at == out.size()) {
                    out.append(static_cast<const char*>(data), length);
                } else {
                    // When libzip writes a header again at an earlier offset, the bytes are
                    // overwritten in place and `out` grows only if the write runs past its end: 30
                    // bytes at offset 10 of a 100-byte `out` replace bytes 10 to 39 and leave its
                    // size at 100.
                    if (out.size() < write_at + length) out.resize(write_at + length);
                    std::memcpy(out.data() + write_at, data, length);
                }
                write_at += length;
                return static_cast<zip_int64_t>(length);
            }
            // Seeks in the new archive are bounded by what has been written so far, not by the old
            // archive's size.
            case ZIP_SOURCE_SEEK_WRITE: {
                const zip_int64_t at =
                    zip_source_seek_compute_offset(write_at, out.size(), data, length, &error);
                if (at < 0) return -1;
                write_at = static_cast<zip_uint64_t>(at);
                return 0;
            }
            case ZIP_SOURCE_TELL_WRITE:
                return static_cast<zip_int64_t>(write_at);
            // The new archive takes the old one's place; `out` is given a fresh string so it is
            // left empty rather than moved-from.
            case ZIP_SOURCE_COMMIT_WRITE:
                in = std::move(out);
                out = std::string();
                return 0;
            // A failed close drops the partial archive and leaves `in` as it was.
            case ZIP_SOURCE_ROLLBACK_WRITE:
                out = std::string();
                return 0;
            case ZIP_SOURCE_REMOVE:
                in.clear();
                return 0;
            // Declaring the seek and write commands is what lets libzip treat this source as
            // seekable and writable, so zip_close can write the new archive through it; -1 ends
            // the list.
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE,
                    ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE,
                    ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
            default:
                zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

}  // namespace

// A replaced part, compressed by us: libzip stores the deflate stream as it is.
struct WrittenPart {
    // The part's uncompressed text, handed back by read() and take_written() and compared against
    // the stream in check_saved().
    std::string text;
    // The stream with its CRC and size, as deflate() or a caller made them; its bytes are what
    // libzip reads from this source.
    Deflated packed;
    zip_uint64_t read_at = 0;
    zip_error_t error;

    WrittenPart() { zip_error_init(&error); }
    ~WrittenPart() { zip_error_fini(&error); }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        return static_cast<WrittenPart*>(self)->handle(data, length, command);
    }

    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        if (const auto done = read_command(packed.data, read_at, error, data, length, command))
            return *done;
        switch (command) {
            // `size` is the length of the text the stream inflates to, `comp_size` the length of
            // the stream itself, and the CRC is the text's, as Deflated carries them.
            case ZIP_SOURCE_STAT: {
                auto* info = static_cast<zip_stat_t*>(data);
                zip_stat_init(info);
                info->size = packed.size;
                info->comp_size = packed.data.size();
                info->comp_method = ZIP_CM_DEFLATE;
                info->crc = packed.crc;
                info->valid |=
                    ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
                return sizeof(zip_stat_t);
            }
            // No seek or write commands: this source is only read from start to end.
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

namespace {

// Closing through a deleter closes the entry on every way out, including the throws that follow an
// open.
struct CloseEntry {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using OpenEntry = std::unique_ptr<zip_file_t, CloseEntry>;

// Applied to claimed sizes before memory is taken and to text as it grows; the message gives the
// limit in whole MiB.
void too_large_check(uint64_t size, const std::string& name) {
    if (size > MAX_PART_BYTES) {
        throw std::runtime_error("часть " + name + " больше " +
                                 std::to_string(MAX_PART_BYTES >> 20) + " МБ");
    }
}

}  // namespace

struct Package::State {
    MemoryArchive memory;

    // A deflated entry's stored bytes, inflated in one call.
    std::string inflate_entry(zip_uint64_t index, const zip_stat_t& info, const std::string& name,
                              size_t room) const {
        // Deflate cannot expand data more than 1032 times, and no entry is longer than the
        // archive: larger claimed sizes are damage, and must not decide how much memory
        // is taken.
        if (info.size / 1032 > info.comp_size + 1 || info.comp_size > memory.in.size()) {
            throw std::runtime_error("часть " + name + " повреждена: неверный размер");
        }
        // A size that passes the ratio and archive checks is still held to the per-part limit;
        // with comp_size 1000 a claimed size up to 1,034,063 passes the ratio and 1,034,064 fails
        // it, before any allocation.
        too_large_check(info.size, name);
        // ZIP_FL_COMPRESSED gives the stored stream as it is, so libzip does not inflate it and
        // inflate_text does so in one call, checking size and CRC.
        const OpenEntry file(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
        if (!file) fail("не удалось прочитать " + name, zip_get_error(archive));
        // comp_size is no larger than the archive by the check above, so this allocation is
        // bounded by bytes already held.
        std::string packed(static_cast<size_t>(info.comp_size), '\0');
        const zip_int64_t got = zip_fread(file.get(), packed.data(), packed.size());
        if (got < 0) {
            throw std::runtime_error("часть " + name + " повреждена: " +
                                     zip_error_strerror(zip_file_get_error(file.get())));
        }
        // Fewer bytes than the header claims means the stored data ends early.
        if (static_cast<zip_uint64_t>(got) != info.comp_size) {
            throw std::runtime_error("часть " + name + " повреждена: данные обрываются");
        }
        try {
            // inflate_text's own message, on a wrong size, CRC or stream, is passed on with the
            // part's name before it.
            return inflate_text(packed, info.size, info.crc, room);
        } catch (const std::runtime_error& damaged) {
            throw std::runtime_error("часть " + name + " повреждена: " + damaged.what());
        }
    }

    // Null after save() has closed the archive, which also keeps the destructor from discarding
    // it.
    zip_t* archive = nullptr;
    // Replaced parts by lower-case name: libzip reads them at save(), and reads of a
    // replaced part see them.
    std::map<std::string, WrittenPart> written;

    // What save() is to carry over unchanged, by lower-case name, for check_saved().
    struct Carried {
        zip_uint64_t size = 0;
        zip_uint64_t comp_size = 0;
        zip_uint32_t crc = 0;
        zip_uint16_t comp_method = 0;
    };
    std::map<std::string, Carried> carried;

    // save() calls this before zip_close, while the original entries can still be read: each entry
    // neither deleted nor written is noted with the sizes, CRC and method it has in the original
    // archive (ZIP_FL_UNCHANGED), which check_saved() expects to find again.
    void note_kept_entries() {
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            const char* name = zip_get_name(archive, index, 0);
            if (!name) continue;  // deleted
            const std::string key = common::ascii_lower(part_name(name));
            if (written.count(key)) continue;
            zip_stat_t info;
            zip_stat_init(&info);
            if (zip_stat_index(archive, index, ZIP_FL_UNCHANGED, &info) != 0) {
                fail("не удалось прочитать " + std::string(name), zip_get_error(archive));
            }
            carried[key] = {info.size, info.comp_size, info.crc, info.comp_method};
        }
    }

    // When save() never ran, the archive is dropped without writing anything.
    ~State() {
        if (archive) zip_discard(archive);
    }

    // Every entry name once, compared as part names are; a bounded number of entries.
    void check_entries() const {
        // A negative count is libzip's failure; counts above MAX_ENTRIES are refused before the
        // name set is built.
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        if (count < 0 || static_cast<uint64_t>(count) > MAX_ENTRIES) {
            throw std::runtime_error("файл не является книгой Excel (слишком много частей)");
        }
        std::set<std::string> names;
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
            if (!name) fail("файл не является книгой Excel", zip_get_error(archive));
            // Names are stripped of leading '/' and lowered first, so "xl/a.xml" and "/XL/A.xml"
            // count as the same entry.
            if (!names.insert(common::ascii_lower(part_name(name))).second) {
                throw std::runtime_error(std::string("часть ") + name + " записана в книге дважды");
            }
        }
    }

    // Opens `archive` over `memory`, so memory.in must already hold the bytes, or be empty for a
    // new package, when this is called.
    void open(int flags, const char* what) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source =
            zip_source_function_create(&MemoryArchive::callback, &memory, &error);
        if (!source) fail(what, &error);
        archive = zip_open_from_source(source, flags, &error);
        if (!archive) {
            // On failure libzip leaves the source to the caller, so it is freed here; on success
            // the archive owns it.
            zip_source_free(source);
            const std::string detail = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw std::runtime_error(std::string(what) + " (" + detail + ")");
        }
        zip_error_fini(&error);
    }
};

Package::Package(std::unique_ptr<State> state) : state_(std::move(state)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

// No range is checked here; the atomic lets deflate() on other threads read the level while it is
// set.
void Package::set_compression_level(int level) {
    compression_level = level;
}

// The size limit is checked before libzip reads anything; ZIP_CHECKCONS asks libzip for its
// stricter consistency checks of the archive.
Package Package::open(std::string bytes) {
    if (bytes.size() > MAX_PACKAGE_BYTES) {
        throw std::runtime_error("книга больше " + std::to_string(MAX_PACKAGE_BYTES >> 20) + " МБ");
    }
    auto state = std::make_unique<State>();
    state->memory.in = std::move(bytes);
    state->open(ZIP_CHECKCONS, "файл не является книгой Excel");
    // Runs right after opening, so a package that names an entry twice or has too many is refused
    // before any part is read.
    state->check_entries();
    return Package(std::move(state));
}

// With no bytes in `memory`, ZIP_CREATE and ZIP_TRUNCATE give an empty archive that write() adds
// to.
Package Package::create() {
    auto state = std::make_unique<State>();
    state->open(ZIP_CREATE | ZIP_TRUNCATE, "не удалось создать книгу");
    return Package(std::move(state));
}

// Written parts are found here too, since write() adds or replaces them in the archive itself.
bool Package::contains(std::string_view part) const {
    return zip_name_locate(state_->archive, part_name(part).c_str(), ZIP_FL_NOCASE) >= 0;
}

std::string Package::read(std::string_view part, size_t room) const {
    const std::string name = part_name(part);
    const auto pending = state_->written.find(common::ascii_lower(name));
    // A replaced part is answered from its kept text, copied, without touching the archive or
    // inflating its stream.
    if (pending != state_->written.end()) return pending->second.text;
    const zip_int64_t index = zip_name_locate(state_->archive, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) throw std::runtime_error("в книге нет части " + name);
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(state_->archive, static_cast<zip_uint64_t>(index), 0, &info) != 0) {
        fail("не удалось прочитать " + name, zip_get_error(state_->archive));
    }
    constexpr zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                                    ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    // The one-call path needs every stat field it uses to be valid, the deflate method and no
    // encryption; any other entry is read through libzip's own decoder below, 64 KiB at a time.
    if ((info.valid & needed) == needed && info.comp_method == ZIP_CM_DEFLATE &&
        info.encryption_method == ZIP_EM_NONE) {
        return state_->inflate_entry(static_cast<zip_uint64_t>(index), info, name, room);
    }
    // Without a known size nothing can be checked up front, and the loop below checks instead.
    if (info.valid & ZIP_STAT_SIZE) too_large_check(info.size, name);
    const OpenEntry file(zip_fopen_index(state_->archive, static_cast<zip_uint64_t>(index), 0));
    if (!file) fail("не удалось прочитать " + name, zip_get_error(state_->archive));
    std::string data;
    if (info.valid & ZIP_STAT_SIZE) {
        // At most 1 MiB is reserved whatever the header claims, so a false size cannot make this
        // path take memory before data arrives.
        data.reserve(static_cast<size_t>(std::min<zip_uint64_t>(info.size, 1u << 20)));
    }
    char buffer[1 << 16];
    while (true) {
        const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            const std::string detail = zip_error_strerror(zip_file_get_error(file.get()));
            throw std::runtime_error("часть " + name + " повреждена: " + detail);
        }
        if (got == 0) break;
        // Checked before each append, so the text never grows past MAX_PART_BYTES even when the
        // stored size was unknown or false.
        too_large_check(data.size() + static_cast<size_t>(got), name);
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

// Only parts given to write() can be taken; asking for any other is a logic error, not damage.
std::string Package::take_written(std::string_view part) {
    const auto found = state_->written.find(common::ascii_lower(part_name(part)));
    if (found == state_->written.end()) throw std::logic_error("часть не заменялась");
    return std::move(found->second.text);
}

// The level is read afresh on each call, so a change by set_compression_level applies to the next
// stream made.
Deflated Package::deflate(std::string_view data) {
    return deflate_text(data, compression_level.load());
}

Deflated Package::deflate(std::string_view data, size_t piece_begin, size_t piece_size,
                          std::string_view piece) {
    return deflate_around(data, piece_begin, piece_size, piece, compression_level.load());
}

std::string Package::deflate_piece(std::string_view data) {
    // Made once and kept for the appends that follow: worth a level that compresses as
    // well as level 1 of the whole text does (zlib's level 1 leaves it a fifth larger).
    constexpr int PIECE_LEVEL = 4;
    // The level is at least PIECE_LEVEL and higher when a higher level is set: with level 6 set
    // the piece is made at 6, with level 1 at 4.
    return xlsx::deflate_piece(data, std::max(compression_level.load(), PIECE_LEVEL));
}

void Package::write(std::string_view part, std::string data) {
    // The stream is made before the text is moved into the part, since deflate() reads `data`.
    Deflated packed = deflate(data);
    write(part, std::move(data), std::move(packed));
}

void Package::write(std::string_view part, std::string data, Deflated packed) {
    const std::string name = part_name(part);
    // std::map keeps each entry at the same address while others are inserted, so the pointer to
    // `kept` given to libzip stays valid until save(); writing a part twice reuses its entry, so
    // save() stores its latest text and stream.
    WrittenPart& kept = state_->written[common::ascii_lower(name)];
    kept.packed = std::move(packed);
    kept.text = std::move(data);
    zip_source_t* source = zip_source_function(state_->archive, &WrittenPart::callback, &kept);
    if (!source) fail("не удалось записать " + name, zip_get_error(state_->archive));
    // The search ignores case, so a replacement keeps the existing entry's own name and position;
    // a new part is added at the end under the name as given, marked UTF-8.
    const zip_int64_t index = zip_name_locate(state_->archive, name.c_str(), ZIP_FL_NOCASE);
    const bool added =
        index >= 0
            ? zip_file_replace(state_->archive, static_cast<zip_uint64_t>(index), source, 0) == 0
            : zip_file_add(state_->archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) >= 0;
    if (!added) {
        // libzip takes the source only when the replace or add succeeds, so a failed one is freed
        // here.
        zip_source_free(source);
        fail("не удалось записать " + name, zip_get_error(state_->archive));
    }
}

std::string Package::save() {
    // The entries to carry over are noted while the original archive is still open, since
    // zip_close ends it.
    state_->note_kept_entries();
    // Room for the new archive is the old one plus 64 KiB plus every new stream: for an 8 MB
    // package with one 3 MB replaced sheet, 11 MB and 64 KiB.
    size_t expected = state_->memory.in.size() + (64u << 10);
    for (const auto& [name, part] : state_->written) expected += part.packed.data.size();
    state_->memory.expected_size = expected;
    // Unchanged entries are copied as their stored compressed bytes by zip_close.
    if (zip_close(state_->archive) != 0) {
        const std::string detail = zip_error_strerror(zip_get_error(state_->archive));
        throw std::runtime_error("не удалось собрать книгу: " + detail);
    }
    // A successful zip_close has freed the archive, so the pointer is cleared to keep the
    // destructor from discarding it again.
    state_->archive = nullptr;
    // After COMMIT_WRITE `in` holds the new archive; moving it out leaves this package without
    // bytes.
    return std::move(state_->memory.in);
}

namespace {

[[noreturn]] void not_as_saved(const std::string& name) {
    throw std::runtime_error("книга после записи читается не так, как задумано: часть " + name);
}

struct CloseArchive {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// Whether the entry's stored bytes are exactly `packed`, read through a small window.
bool stored_as(zip_t* archive, zip_uint64_t index, std::string_view packed) {
    // Opened compressed, so the bytes compared are those stored, not their inflated text.
    const OpenEntry file(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
    if (!file) return false;
    char window[1 << 16];
    size_t compared = 0;
    while (true) {
        const zip_int64_t got = zip_fread(file.get(), window, sizeof window);
        if (got < 0) return false;
        // The end of the entry must meet the end of `packed`: fewer stored bytes fail here, more
        // fail below.
        if (got == 0) return compared == packed.size();
        const auto count = static_cast<size_t>(got);
        // The length test comes first, so memcmp never reads past the end of `packed`.
        if (count > packed.size() - compared ||
            std::memcmp(window, packed.data() + compared, count) != 0) {
            return false;
        }
        compared += count;
    }
}

}  // namespace

void Package::check_saved(std::string_view saved) const {
    zip_error_t error;
    zip_error_init(&error);
    // The saved bytes are opened apart from this package's own archive, through libzip's buffer
    // source with freep 0, so libzip does not free them.
    zip_source_t* source = zip_source_buffer_create(saved.data(), saved.size(), 0, &error);
    zip_t* opened =
        source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (!opened) {
        if (source) zip_source_free(source);
        const std::string detail = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("книга после записи не читается (" + detail + ")");
    }
    zip_error_fini(&error);
    const std::unique_ptr<zip_t, CloseArchive> archive(opened);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // The entry count must equal the carried and replaced parts together, so an entry lost or
    // added by zip_close fails here.
    if (count < 0 ||
        static_cast<size_t>(count) != state_->carried.size() + state_->written.size()) {
        not_as_saved("(число частей)");
    }
    std::set<std::string> seen;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(archive.get(), index, 0, &info) != 0 || !info.name) {
            not_as_saved(std::to_string(i));
        }
        const std::string key = common::ascii_lower(part_name(info.name));
        // A name found twice, ignoring case and leading '/', fails even if both copies look right.
        if (!seen.insert(key).second) not_as_saved(info.name);
        // Copied entries are judged by what their headers say, never inflated; replaced
        // ones must hold exactly the stream that was made, and it the text that was given.
        const auto copied = state_->carried.find(key);
        if (copied != state_->carried.end()) {
            const State::Carried& was = copied->second;
            if (info.size != was.size || info.comp_size != was.comp_size || info.crc != was.crc ||
                info.comp_method != was.comp_method) {
                not_as_saved(info.name);
            }
            continue;
        }
        // An entry that is neither carried over nor replaced was never meant to be in the package.
        const auto replaced = state_->written.find(key);
        if (replaced == state_->written.end()) not_as_saved(info.name);
        const Deflated& packed = replaced->second.packed;
        // The header must give the text's size and CRC and the stream's length with the deflate
        // method; the stored bytes must then be the stream itself, and the stream must inflate to
        // the text.
        if (info.size != packed.size || info.crc != packed.crc ||
            info.comp_method != ZIP_CM_DEFLATE || info.comp_size != packed.data.size() ||
            !stored_as(archive.get(), index, packed.data) ||
            !inflates_to(packed.data, replaced->second.text)) {
            not_as_saved(info.name);
        }
    }
}

}  // namespace kalvido::xlsx
