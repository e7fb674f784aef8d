#pragma once

// Where the program finds the data it ships with: the interface page, map pictures and
// calibrations, rank, medal, nation and class pictures. The build copies them into the folder
// "korvane_agent" beside the executable; a macOS application bundle keeps them under
// Contents/Resources instead.
//
// Thread safety: every function may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace korvane_agent::resources {

// The resource folder `name`: `code_dir` / name when that is a directory; else, when
// `resource_root` is given, resource_root / "korvane_agent" / name when that is a directory;
// else `code_dir` / name whether it exists or not.
std::filesystem::path res_dir(const std::string& name, const std::filesystem::path& code_dir,
                              const std::optional<std::filesystem::path>& resource_root);
// The same for the running program: its package folder, and on macOS the application bundle's
// Contents/Resources as the packaged resource root.
std::filesystem::path res_dir(const std::string& name);
// The program's package folder: "korvane_agent" beside the executable, where the build copies
// the resources.
std::filesystem::path package_dir();
// Contents/Resources of the macOS application bundle the program runs from; nothing elsewhere.
std::optional<std::filesystem::path> packaged_resource_root();

// res_dir("map_images"), looked up on first use and then kept: the folder cannot move while the
// program runs.
const std::filesystem::path& map_images_dir();

}  // namespace korvane_agent::resources
