#pragma once
// The history views' computation over stored rows, apart from the database: what Store::recent
// and Store::insights run after they have read their rows. Two readers turn a payload's text
// into the values the views use:
//   - fast: simdjson's on-demand reader. It reads only the members the views use into values of
//     their exact JSON type and checks the rest of the text for validity without building it;
//     anything it does not vouch for (invalid text, numbers it does not read the way the
//     reference does, nesting past core::parse_untrusted's limit) goes to the reference reader.
//   - reference: core::parse_untrusted and a walk over the whole value.
// Both give the same answer for every text; the views use the fast one, tests compare the two.
//
// Thread safety: the functions keep no state; each call uses its own parser.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace korvane_agent::state::history {

enum class Reader { fast, reference };

// One stored battle as the journal reads it.
struct JournalSource {
    std::string arena_unique_id;
    std::string status;
    // The payload text. The fast reader reads in place when the string's capacity leaves 64
    // spare bytes past its end (see padded_copy), and copies it otherwise.
    std::string payload;
};

// `text` in a string with the spare bytes the fast reader reads past the end.
std::string padded_copy(std::string_view text);

// Journal rows for `rows` in their order; rows whose payload is not a JSON object holding a
// `parsed` object are left out.
core::Json journal(const std::vector<JournalSource>& rows, Reader reader = Reader::fast);

struct InsightsOptions {
    std::optional<std::string> owner;  // empty, "" or "0": every battle
    int64_t min_encounters = 3;
    int64_t min_partner_battles = 3;
    int64_t limit = 12;
};

// Insights over `payloads` in storage order.
core::Json insights(const std::vector<std::string>& payloads, const InsightsOptions& options,
                    Reader reader = Reader::fast);

}  // namespace korvane_agent::state::history
