// Files and folders that only the service's own user may read, private from their first
// byte rather than closed after the fact.
#pragma once

#include <filesystem>
#include <string_view>

namespace kalvido::server {

// Creates or replaces `file` with `bytes`, readable and writable by the owner alone (on
// Windows the folder's access list decides, as for every file under the user's profile).
// Throws std::runtime_error with the path and the system's message.
void write_private_file(const std::filesystem::path& file, std::string_view bytes);

// Creates `file` empty and owner-only unless it exists; an existing file is left as it is,
// even one made by another process a moment before.
void create_private_file(const std::filesystem::path& file);

// Creates `folder` (and its parents) if needed and makes it the owner's alone.
void make_private_folder(const std::filesystem::path& folder);

}  // namespace kalvido::server
