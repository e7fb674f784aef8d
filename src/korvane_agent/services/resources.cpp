/*
 * Finds the folders of data the program ships with. A folder beside the program's package
 * directory wins; failing that, the macOS bundle's Resources folder is used when present. When
 * neither exists, the path beside the package is still returned, so callers always get a path.
 * map_images_dir resolves once and keeps the result.
 */
#include "korvane_agent/services/resources.h"

#include <system_error>

#include "core/http.h"

namespace korvane_agent::resources {

namespace fs = std::filesystem;

namespace {

bool dir_exists(const fs::path& path) {
    std::error_code ec;
    // The error_code overload reports a permission or I/O failure as "not a directory" instead of
    // throwing.
    return fs::is_directory(path, ec);
}

}  // namespace

// Where a packaged application keeps its resources, when it is one: the bundle's
// Contents/Resources on macOS. Elsewhere the data folders ship beside the executable.
std::optional<fs::path> packaged_resource_root() {
#if defined(__APPLE__)
    fs::path program = core::http::program_dir();
    fs::path resources = program.parent_path() / "Resources";
    // Only when the executable sits in a folder named MacOS is its parent treated as a bundle's
    // Contents.
    if (program.filename() == "MacOS" && dir_exists(resources)) {
        return resources;
    }
#endif
    return std::nullopt;
}

fs::path package_dir() { return core::http::program_dir() / "korvane_agent"; }

fs::path res_dir(const std::string& name, const fs::path& code_dir, const std::optional<fs::path>& resource_root) {
    fs::path beside = code_dir / name;
    if (dir_exists(beside)) {
        return beside;
    }
    if (resource_root) {
        fs::path packaged = *resource_root / "korvane_agent" / name;
        if (dir_exists(packaged)) {
            return packaged;
        }
    }
    return beside;
}

fs::path res_dir(const std::string& name) { return res_dir(name, package_dir(), packaged_resource_root()); }

const fs::path& map_images_dir() {
    // A function-local static: the first call resolves it, and C++ initialises it once even when
    // called from several threads.
    static const fs::path dir = res_dir("map_images");
    return dir;
}

}  // namespace korvane_agent::resources
