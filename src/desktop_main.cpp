#include <string>
#include <vector>

#include "core/host.h"
#include "core/platform.h"
#include "korvane_agent/app/desktop/desktop.h"
#include "korvane_agent/app/launcher.h"

// The packaged application: the launcher on this system's desktop.
int main(int argc, char** argv) {
    const core::Host host = core::Host::of_process();
    return korvane_agent::launcher::run(host, core::program_arguments(argc, argv),
                                        korvane_agent::desktop::system_desktop(host));
}
