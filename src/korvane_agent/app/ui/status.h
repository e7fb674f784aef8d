#pragma once
// The interface's onboarding and status: the state object the page renders, the health estimate,
// the onboarding chain and the verification of the newest battle. The routes that answer them are
// registered by `add_status_routes` (routes.h).
//
// Thread safety: every function reads the store, the configuration and the game folders afresh
// and may run on any request thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/app/ui/routes.h"

namespace korvane_agent::ui {

// {queue, last_error, backend_ok}: the backend counts as reachable unless battles are pending
// behind a failure that is going to be retried.
Json _health(state::Store& store);
// The health object from a queue count (as stats() gives it) and the store's last error.
Json health_of(const Json& queue, const Json& last_error);

// {links: [client, recording, parse], results_dirs}, each link {id, label, ok, detail, hint}.
Json build_chain(const agent::Config& config, state::Store& store, bool msix, const std::string& platform);

// The full state the page renders, as the JSON text the interface sends (core::dump, spaced),
// written without building the journal's rows as values. The backend token itself is never part
// of it.
std::string _state(Context& context);

// Decodes the newest finished battle found in the game folders and stores its summary as
// "verified_battle": {"ok": true, "battle": summary, "suspicious": bool}, or {"ok": false,
// "error": text} when there is nothing to decode or the decode fails (nothing is stored then).
Json _verify(Context& context);

}  // namespace korvane_agent::ui
