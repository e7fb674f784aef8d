/*
 * Decides whether the process runs from a Microsoft Store package. Any of the three package
 * environment values counts when it is set and not empty. Otherwise the executable's path is
 * lowered in ASCII, its slashes become backslashes, and it counts when it holds a "\windowsapps\"
 * segment; "C:/Program Files/WindowsApps/x/app.exe" matches. The Host overload reads these values
 * from the host.
 */
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent {

bool running_in_msix(const std::optional<std::string>& korvane_msix, const std::optional<std::string>& appx_package,
                     const std::optional<std::string>& package, const std::filesystem::path& executable) {
    for (const auto* value : {&korvane_msix, &appx_package, &package}) {
        if (*value && !(*value)->empty()) {
            return true;
        }
    }
    // UTF-8, not the ANSI code page: a user name the code page lacks must not throw here.
    std::u8string generic = executable.generic_u8string();
    std::string path = core::to_lower_ascii(std::string(generic.begin(), generic.end()));
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path.find("\\windowsapps\\") != std::string::npos;
}

bool running_in_msix(const core::Host& host) {
    return running_in_msix(host.env.get("KORVANE_MSIX"), host.env.get("APPX_PACKAGE_FULL_NAME"),
                           host.env.get("PACKAGE_FULL_NAME"), host.executable);
}

}  // namespace korvane_agent
