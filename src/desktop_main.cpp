#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/host.h"
#include "core/platform.h"
#include "korvane_agent/app/desktop/desktop.h"
#include "korvane_agent/app/launcher.h"

// The packaged application: the launcher on this system's desktop.
int main(int argc, char** argv) {
    const core::Host host = core::Host::of_process();
    int status = korvane_agent::launcher::run(host, core::program_arguments(argc, argv),
                                              korvane_agent::desktop::system_desktop(host));
    // By now the store is closed, or left to a scan thread that was still inside its pass when the
    // window closed. Such a thread must not meet the static objects' destructors (the log, the
    // HTTP client's globals), so the process ends here without running them; the log writes every
    // record through at once, and only the standard streams need a flush.
    std::fflush(nullptr);
    std::_Exit(status);
}
