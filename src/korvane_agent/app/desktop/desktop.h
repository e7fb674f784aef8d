#pragma once
// The desktop this program was built for: the native window, the tray icon, the start-up failure
// message and the single-instance guard of this system, as the launcher's `Desktop`. Pieces whose
// toolkit was not found at build time answer as missing, so the launcher falls back.

#include "core/host.h"
#include "korvane_agent/app/desktop_shell.h"

namespace korvane_agent::desktop {

// REQUIRES: `host` outlives every use of the answer.
launcher::Desktop system_desktop(const core::Host& host);

}  // namespace korvane_agent::desktop
