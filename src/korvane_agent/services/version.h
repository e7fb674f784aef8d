#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/host.h"

namespace korvane_agent {

inline constexpr const char* AGENT_VERSION = "0.1.15";
// The User-Agent of battle uploads, usage pings and update requests.
inline constexpr const char* USER_AGENT = "korvane-agent/0.1.15";

// Whether the agent runs from the Microsoft Store package: KORVANE_MSIX, APPX_PACKAGE_FULL_NAME or
// PACKAGE_FULL_NAME set and not empty (in the host's environment), or the executable's path (lower case, "/" as "\") holding
// "\windowsapps\" as a whole segment. False otherwise, on every system.
bool running_in_msix(const core::Host& host);
bool running_in_msix(const std::optional<std::string>& korvane_msix, const std::optional<std::string>& appx_package,
                     const std::optional<std::string>& package, const std::filesystem::path& executable);

}  // namespace korvane_agent
