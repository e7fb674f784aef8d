#pragma once
// Decoding one battle: the replay container, the battle-results pickle stream, the battle-results
// protobuf message, the medals and the meta.json overlay, into the battle record.
//
// Every failure while decoding one file fails the file as a whole with one message: either
// ReplayParseError, or the lower layer's own error (protobuf_min::DecodeError,
// pickle::PickleError) carrying its message unchanged. Callers treat them alike, together with
// core::IoError for a file that cannot be read. Nothing is cached between calls; every function
// is stateless and may run on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "korvane_agent/formats/battle_record.h"
#include "korvane_agent/formats/protobuf_min.h"

namespace korvane_agent::replay_parser {

using core::Json;

class ReplayParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view META_NAME = "meta.json";
inline constexpr std::string_view RESULTS_NAME = "battle_results.dat";
inline constexpr std::string_view DATA_NAME = "data.wotreplay";
inline constexpr std::string_view REPLAY_SUFFIXES[] = {".wotbreplay", ".tbreplay"};

// A ZIP member that declares (or inflates to) more than this many bytes fails the file instead of
// being inflated. The two members read are small, meta.json about a kilobyte and
// battle_results.dat a few kilobytes, so 16 MiB leaves thousands of times their size while a
// crafted archive cannot make a pass allocate hundreds of megabytes.
inline constexpr uint64_t MAX_MEMBER_SIZE = 16ull << 20;

// A "*_full.dat" battle-results file larger than this is refused unread. Real ones are a few
// kilobytes; the cap only keeps a stray huge (or sparse) file under that name from being read
// whole at every pass.
inline constexpr uint64_t MAX_RESULTS_FILE_SIZE = 4ull << 20;

// ---- the container ----

bool is_replay(const std::filesystem::path& path);

// Replays in `folder` (not recursing), sorted by path; case-insensitive on Windows. A missing
// folder gives an empty list.
std::vector<std::filesystem::path> iter_replays(const std::filesystem::path& folder,
                                                const std::string& platform_word);
std::vector<std::filesystem::path> iter_replays(const std::filesystem::path& folder);

struct ReplayParts {
    Json meta;                // the parsed meta.json, or an empty object
    std::string results_dat;  // the bytes of battle_results.dat
};

ReplayParts read_replay_parts(const std::filesystem::path& path);

// ---- the battle-results file ----

struct UnpickledResults {
    std::string arena_unique_id;  // exact decimal text
    std::string message;          // the protobuf message bytes
};

UnpickledResults _unpickle_dat(std::string_view data);

// The record without `source` and the meta keys.
Json parse_battle_results(std::string_view data);

// The complete records. Only regular files are read (core::RegularFile); a battle-results file
// above MAX_RESULTS_FILE_SIZE fails with a ReplayParseError saying so, before it is read.
Json parse_replay(const std::filesystem::path& path);
Json parse_results_dat(const std::filesystem::path& path);
// The same, also handing back what was read from the file (the replay's two members, or the
// battle-results file's bytes) for a caller that keeps it beside the record. `read` is filled
// only when the record is returned.
Json parse_replay(const std::filesystem::path& path, ReplayParts& read);
Json parse_results_dat(const std::filesystem::path& path, std::string& read);

// The same records in plain structs, for callers that write them out (record_text) rather than
// read them: the parse_* functions above are these followed by record_json. Same failures.
BattleRecord decode_battle_results(std::string_view data);
BattleRecord decode_replay(const std::filesystem::path& path);
BattleRecord decode_results_dat(const std::filesystem::path& path);
BattleRecord decode_replay(const std::filesystem::path& path, ReplayParts& read);
BattleRecord decode_results_dat(const std::filesystem::path& path, std::string& read);

// ---- vocabularies ----

std::optional<std::string_view> map_name(int64_t map_id);   // MAP_IDS
std::optional<std::string_view> room_type(int64_t room_id);  // ROOM_TYPES

struct IdName {
    int64_t id;
    std::string_view name;
};
extern const std::vector<IdName> MAP_IDS;
extern const std::vector<IdName> ROOM_TYPES;
extern const std::vector<IdName> _MEDAL_NUM_ID;
std::optional<std::string_view> medal_name(int64_t medal_id);  // _MEDAL_NUM_ID

// ---- medals ----

std::vector<uint64_t> _packed_varints(std::string_view bytes);
std::vector<uint64_t> _read_medal_ids(const protobuf_min::Message& result_info);
std::vector<std::string> _read_medals(const protobuf_min::Message& root);
// The derived medals read the players in record order, as structs or as the record's JSON
// objects (a figure missing from an object, or null, counts as 0).
bool _top_leader(const Json& players, std::string_view metric, int64_t minimum, std::optional<uint64_t> author_id);
bool _steelwall(const Json& players, std::optional<uint64_t> author_id);
std::vector<std::string> _compute_medals(std::optional<uint64_t> author_id, const Json& players,
                                         std::string_view result);
std::vector<std::string> _compute_medals(std::optional<uint64_t> author_id, const std::vector<PlayerRecord>& players,
                                         std::string_view result);
// The author's achievement identifiers in order of first appearance, without repeats.
std::vector<std::string> earned_achievements(const protobuf_min::Message& root, uint64_t mastery, uint64_t author_id,
                                             const std::vector<PlayerRecord>& players, std::string_view result);

}  // namespace korvane_agent::replay_parser
