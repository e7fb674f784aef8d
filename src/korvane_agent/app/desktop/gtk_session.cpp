#include "korvane_agent/app/desktop/gtk_session.h"

#if KORVANE_GTK
#include <gtk/gtk.h>
#endif

namespace korvane_agent::desktop {

bool gtk_ready() {
#if KORVANE_GTK
    // gtk_init_check may be called once only: a second call after a failure would not retry the
    // display, and after a success it would be wasted work.
    static const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
    return ready;
#else
    return false;
#endif
}

}  // namespace korvane_agent::desktop
