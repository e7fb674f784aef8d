#include "korvane_agent/app/desktop/gtk_session.h"

#if KORVANE_GTK
#include <gtk/gtk.h>
#endif

namespace korvane_agent::desktop {

bool gtk_ready() {
#if KORVANE_GTK
    // gtk_init_check, unlike gtk_init, answers false instead of ending the process when there is
    // no display, so the launcher can fall back to the browser.
    static const bool ready = gtk_init_check(nullptr, nullptr);
    return ready;
#else
    return false;
#endif
}

}  // namespace korvane_agent::desktop
