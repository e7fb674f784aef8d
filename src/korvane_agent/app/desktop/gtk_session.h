#pragma once
// GTK is started once per process and shared by every toolkit piece of the desktop (the web-view
// window, the tray icon, the failure dialog): whichever needs it first starts it.
//
// Thread safety: main thread only, like every GTK call.

namespace korvane_agent::desktop {

// True when GTK runs in this process: the first call starts it (gtk_init_check) and later calls
// give the same answer. False when this build has no GTK or no display could be opened.
bool gtk_ready();

}  // namespace korvane_agent::desktop
