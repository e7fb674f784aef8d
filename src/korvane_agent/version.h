#pragma once

namespace korvane_agent {

inline constexpr const char* AGENT_VERSION = "0.1.15";
// The User-Agent of battle uploads, usage pings and update requests.
inline constexpr const char* USER_AGENT = "korvane-agent/0.1.15";

}  // namespace korvane_agent
