// Files held open the way a spreadsheet program holds them (no sharing at all, or reading
// shared only): every write and the atomic replacement report permission denied and change
// nothing, and no temporary file stays behind. Windows only: POSIX has no share modes.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "common/atomic_file.h"
#include "common/paths.h"
#include "support/test_support.h"

namespace kalvido::common {
namespace {

namespace fs = std::filesystem;

// A handle on the file as another program keeps it while the file is open there.
class HeldOpen {
public:
    HeldOpen(const fs::path& path, DWORD share)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldOpen() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

template <typename Call>
void expect_permission_denied(Call call, const char* what) {
    try {
        call();
        ADD_FAILURE() << what << ": no failure";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::permission_denied) << what << ": " << error.what();
    }
}

struct ShareCase {
    const char* label;
    DWORD share;
    bool readable;
};

class HeldOpenFile : public ::testing::TestWithParam<ShareCase> {};

TEST_P(HeldOpenFile, WritesFailAsPermissionDeniedAndChangeNothing) {
    kalvido::testing::TempDir temp;
    const fs::path file = temp.path() / path_from_utf8("Чеки.xlsx");
    std::ofstream(file, std::ios::binary) << "before";
    HeldOpen other(file, GetParam().share);
    ASSERT_TRUE(other.ok()) << GetLastError();

    expect_permission_denied([&] { check_writable(file); }, "check_writable");
    expect_permission_denied([&] { replace_atomically(file, "after"); }, "replace_atomically");
    expect_permission_denied([&] { append_all(file, "more"); }, "append_all");
    if (GetParam().readable) {
        EXPECT_EQ(read_all(file), "before");
    } else {
        expect_permission_denied([&] { read_all(file); }, "read_all");
    }
    EXPECT_EQ(entries_in(temp.path()), 1u) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Windows, HeldOpenFile,
                         ::testing::Values(ShareCase{"Exclusive", 0, false},
                                           ShareCase{"ReadersAllowed", FILE_SHARE_READ, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HeldOpenFile, ReleasedFileIsReplacedWhole) {
    kalvido::testing::TempDir temp;
    const fs::path file = temp.path() / "book.xlsx";
    std::ofstream(file, std::ios::binary) << "before";
    { HeldOpen other(file, 0); }
    replace_atomically(file, "after");
    EXPECT_EQ(bytes_of(file), "after");
    EXPECT_EQ(entries_in(temp.path()), 1u);
}

}  // namespace
}  // namespace kalvido::common
#endif
