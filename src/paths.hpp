#pragma once
// The application folder and the private file-system helpers every module uses for user data.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace paths {

// "Zandorvine" inside the user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share. Empty when neither can be determined.
std::optional<std::filesystem::path> app_folder();

// Creates the folder and its missing ancestors; the folders it creates are private (0700).
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Writes the file whole: a uniquely named temporary file (0600) in the same folder, then a rename over
// the target, so readers see either the old or the new content and a crash never leaves half a file.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes);

}  // namespace paths
