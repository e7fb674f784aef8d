#include "korvane_agent/app/launcher.h"

namespace korvane_agent::launcher {

// Placeholder until the launcher lands: the desktop target links against it.
int run(const core::Host&, const std::vector<std::string>&, const Desktop&) {
    return 0;
}

}  // namespace korvane_agent::launcher
