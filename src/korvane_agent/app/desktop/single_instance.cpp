// Outside Windows nothing keeps a second instance from starting: the data folder's store is shared
// safely and no installer looks for a running copy, so the guard never reports another instance.
#ifndef _WIN32

#include "korvane_agent/app/desktop/pieces.h"

namespace korvane_agent::desktop {

namespace {

class NoInstanceGuard final : public launcher::InstanceGuard {
public:
    bool another_running() const override { return false; }
};

}  // namespace

std::unique_ptr<launcher::InstanceGuard> claim_single_instance() { return std::make_unique<NoInstanceGuard>(); }

bool raise_existing_instance_window() { return false; }

}  // namespace korvane_agent::desktop

#endif
