#pragma once
// Images the shell and the tray need: the compiled-in default window icon, image files decoded to RGBA,
// and the folder the program's resource files sit in.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "os/os.hpp"

namespace shell {

// The application's default window icon: 32 × 32 RGBA, drawn in code so the binary carries it.
os::Image default_window_icon();

// Decodes a PNG, ICO or any other format the system's image loader knows (the largest image of an ICO).
std::expected<os::Image, std::string> load_image_file(const std::filesystem::path& file);

// The folder of the running executable, which holds "icons/"; nothing when it cannot be determined.
std::optional<std::filesystem::path> resource_dir();

}  // namespace shell
