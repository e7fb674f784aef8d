#pragma once

#include <string>
#include <vector>

namespace korvane_agent::agent {

// The command line `korvane-agent`: parses `args` (without the program name), sets up logging
// and runs the chosen mode. Returns the process exit status: 0 done, 1 failed, 2 bad usage.
int main(const std::vector<std::string>& args);

}  // namespace korvane_agent::agent
