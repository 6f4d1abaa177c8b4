// The workbook's zip container through libzip, opened from and saved to memory.
#include "processing/xlsx_package.h"

#include <atomic>
#include <cctype>
#include <map>
#include <stdexcept>

#include <zip.h>

namespace kalvido::xlsx {
namespace {

// Level 1 deflates a sheet of tens of thousands of rows several times faster than the
// default level for a file only slightly larger.
std::atomic<int> compression_level{1};

// Strips every leading '/', so "/xl/workbook.xml" and "xl/workbook.xml" name the same zip entry. A
// name made only of slashes becomes "".
std::string part_name(std::string_view part) {
    while (!part.empty() && part.front() == '/') part.remove_prefix(1);
    return std::string(part);
}

// Adds libzip's message after ": " when there is one. With a null error or an empty message, only
// the plain text is thrown.
[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
    const std::string detail = error ? zip_error_strerror(error) : "";
    throw std::runtime_error(detail.empty() ? what : what + ": " + detail);
}

// Lowers each byte on its own. The cast to unsigned char keeps bytes above 0x7F valid for
// std::tolower. The result keys `written`, so a lookup ignores case as zip_name_locate does with
// ZIP_FL_NOCASE.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

struct Package::State {
    std::string bytes;  // the archive read from disk; libzip reads from it until save()
    // Our own reference to the buffer source. It outlives zip_close, so save() can read the
    // finished archive from it.
    zip_source_t* source = nullptr;
    zip_t* archive = nullptr;
    // Data of replaced parts by lower-case name: libzip reads it at save(), and reads of a
    // replaced part see it.
    std::map<std::string, std::string> written;

    // The archive goes first because it holds a reference to the source. After save() the archive
    // is null, and only our source reference is dropped.
    ~State() {
        if (archive) zip_discard(archive);
        if (source) zip_source_free(source);
    }
};

Package::Package(std::unique_ptr<State> state) : state_(std::move(state)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

// The level is one atomic value for the whole process. write() reads it for each part it replaces,
// so a change affects only parts written after it, in any Package.
void Package::set_compression_level(int level) {
    compression_level = level;
}

// The bytes are moved into State before the source is built over them. The source reads that
// memory in place and has no free flag, so State must keep it alive.
Package Package::open(std::string bytes) {
    auto state = std::make_unique<State>();
    state->bytes = std::move(bytes);
    zip_error_t error;
    zip_error_init(&error);
    state->source = zip_source_buffer_create(state->bytes.data(), state->bytes.size(), 0, &error);
    if (!state->source) fail("не удалось прочитать архив", &error);
    state->archive = zip_open_from_source(state->source, 0, &error);
    // When the data is not a zip, libzip's reason goes in parentheses. The source made above is
    // released by State's destructor as the exception unwinds.
    if (!state->archive) {
        const std::string detail = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("файл не является книгой Excel (" + detail + ")");
    }
    // The archive now owns a reference to the source; keep ours for reading the result.
    zip_source_keep(state->source);
    zip_error_fini(&error);
    return Package(std::move(state));
}

// Starts from an empty buffer source. Nothing is written until save(), which reads the assembled
// archive back out of that source.
Package Package::create() {
    auto state = std::make_unique<State>();
    zip_error_t error;
    zip_error_init(&error);
    state->source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!state->source) fail("не удалось создать архив", &error);
    state->archive = zip_open_from_source(state->source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!state->archive) fail("не удалось создать архив", &error);
    zip_source_keep(state->source);
    zip_error_fini(&error);
    return Package(std::move(state));
}

// Case-insensitive and ignores leading slashes. Parts added by write() are entries of the archive
// too, so they are found.
bool Package::contains(std::string_view part) const {
    return zip_name_locate(state_->archive, part_name(part).c_str(), ZIP_FL_NOCASE) >= 0;
}

// A part replaced by write() is answered from the kept copy in `written`. Any other part is
// decompressed in 64 KiB chunks until zip_fread returns 0.
std::string Package::read(std::string_view part) const {
    const std::string name = part_name(part);
    const auto pending = state_->written.find(lower(name));
    if (pending != state_->written.end()) return pending->second;
    const zip_int64_t index = zip_name_locate(state_->archive, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) throw std::runtime_error("в книге нет части " + name);
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(state_->archive, static_cast<zip_uint64_t>(index), 0, &info) != 0) {
        fail("не удалось прочитать " + name, zip_get_error(state_->archive));
    }
    zip_file_t* file = zip_fopen_index(state_->archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) fail("не удалось прочитать " + name, zip_get_error(state_->archive));
    std::string data;
    // When libzip knows the uncompressed size, the string is sized once rather than regrown chunk
    // by chunk.
    if (info.valid & ZIP_STAT_SIZE) data.reserve(static_cast<size_t>(info.size));
    char buffer[1 << 16];
    while (true) {
        const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
        // The message is taken while the file still exists. The file is closed before throwing,
        // because fail() would leave it open.
        if (got < 0) {
            const std::string detail = zip_error_strerror(zip_file_get_error(file));
            zip_fclose(file);
            throw std::runtime_error("часть " + name + " повреждена: " + detail);
        }
        if (got == 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    zip_fclose(file);
    return data;
}

// The data moves into `written`, which owns the bytes that the new buffer source points at until
// save(). std::map nodes do not move on later inserts, so `kept` stays valid. An existing entry,
// in any letter case, is replaced; otherwise a UTF-8 named entry is added.
void Package::write(std::string_view part, std::string data) {
    const std::string name = part_name(part);
    std::string& kept = state_->written[lower(name)];
    kept = std::move(data);
    zip_source_t* source = zip_source_buffer(state_->archive, kept.data(), kept.size(), 0);
    // The buffer source is freed by hand when the entry cannot take it, so it is not lost.
    if (!source) fail("не удалось записать " + name, zip_get_error(state_->archive));
    zip_int64_t index = zip_name_locate(state_->archive, name.c_str(), ZIP_FL_NOCASE);
    if (index >= 0) {
        if (zip_file_replace(state_->archive, static_cast<zip_uint64_t>(index), source, 0) != 0) {
            zip_source_free(source);
            fail("не удалось записать " + name, zip_get_error(state_->archive));
        }
    } else {
        index = zip_file_add(state_->archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            fail("не удалось записать " + name, zip_get_error(state_->archive));
        }
    }
    // The level is read now, so each replaced part is deflated with the level in force when it was
    // written.
    zip_set_file_compression(state_->archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                             static_cast<zip_uint32_t>(compression_level.load()));
}

// zip_close writes the archive into the buffer source and ends the handle. The handle is set to
// null so the destructor does not discard it. The kept part data and the input bytes are then
// released, since the result lives in the source.
std::string Package::save() {
    // Unchanged entries are copied as their stored compressed bytes by zip_close.
    if (zip_close(state_->archive) != 0) {
        const std::string detail = zip_error_strerror(zip_get_error(state_->archive));
        throw std::runtime_error("не удалось собрать книгу: " + detail);
    }
    state_->archive = nullptr;
    state_->written.clear();
    state_->bytes.clear();
    state_->bytes.shrink_to_fit();
    zip_source_t* source = state_->source;
    // Reopens the kept source to read the bytes zip_close produced.
    if (zip_source_open(source) != 0) fail("не удалось собрать книгу", zip_source_error(source));
    std::string out;
    zip_stat_t info;
    zip_stat_init(&info);
    // With a known size the string is sized up front. A short or failed read leaves `out` cut at
    // the bytes actually read.
    if (zip_source_stat(source, &info) == 0 && (info.valid & ZIP_STAT_SIZE)) {
        out.resize(static_cast<size_t>(info.size));
        size_t done = 0;
        while (done < out.size()) {
            const zip_int64_t got = zip_source_read(source, out.data() + done, out.size() - done);
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        out.resize(done);
    } else {
        // When no size is reported, 64 KiB chunks are appended until a read returns 0 or an error.
        char buffer[1 << 16];
        zip_int64_t got = 0;
        while ((got = zip_source_read(source, buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(got));
        }
    }
    zip_source_close(source);
    return out;
}

}  // namespace kalvido::xlsx
