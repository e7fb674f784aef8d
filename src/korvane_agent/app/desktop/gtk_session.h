#pragma once
// GTK is started once per process and by whichever desktop piece needs it first (the window, the
// tray or the failure dialog); each asks here instead of calling gtk_init itself.
//
// Thread safety: call on the main thread only; GTK belongs to the thread that started it.

namespace korvane_agent::desktop {

// Starts GTK on the first call; true when it runs (a display was found and GTK is built in).
// Later calls give the first call's answer.
bool gtk_ready();

}  // namespace korvane_agent::desktop
