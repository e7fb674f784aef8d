// The game's numbers that the battle record names: maps, room (battle) types and medals.

#include <algorithm>

#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::replay_parser {

// Ids are matched by value, not by position, so the gaps in this list (16 to 18, 22, 24 and
// others) are legal and an id that is not listed makes map_name return nothing.
const std::vector<IdName> MAP_IDS = {
    {1, "Karelia"}, {2, "Desert Sands"}, {3, "Middleburg"}, {4, "Copperfield"}, {5, "Alpenstadt"},
    {6, "Mines"}, {7, "Dead Rail"}, {8, "Fort Despair"}, {9, "Himmelsdorf"}, {10, "Black Goldville"},
    {11, "Oasis Palms"}, {12, "Ghost Factory"}, {13, "Idle"}, {14, "Molendijk"}, {15, "Port Bay"},
    {19, "Winter Malinovka"}, {20, "Castilla"}, {21, "Canal"}, {23, "Vineyards"}, {25, "Yamato Harbor"},
    {26, "Lagoon"}, {27, "Canyon"}, {30, "Mayan Ruins"}, {31, "Dynasty's Pearl"}, {35, "Naval Frontier"},
    {38, "Falls Creek"}, {39, "Faust"}, {40, "New Bay"}, {42, "Normandy"}, {43, "Rift"}, {71, "Wasteland"},
};

// The names are lowercase identifiers, not display text; room_type hands them back as they are,
// and an id not listed gives nothing.
const std::vector<IdName> ROOM_TYPES = {
    {0, "any"}, {1, "regular"}, {2, "training_room"}, {4, "tournament"}, {5, "quick_tournament"},
    {7, "rating"}, {8, "mad_games"}, {22, "realistic"}, {23, "uprising"}, {24, "gravity"},
    {25, "skirmish"}, {26, "burning_games"}, {42, "event"},
};

// Each id maps to an achievement identifier as the record stores it, in the game's own spelling;
// medal_name gives nothing for an id not listed here.
const std::vector<IdName> _MEDAL_NUM_ID = {
    {413, "warrior"}, {416, "defender"}, {417, "steelwall"}, {418, "supporter"}, {419, "scout"},
    {434, "medalKolobanov"}, {442, "medalRadleyWalters"}, {449, "medalLehvaslaiho"},
    {454, "medalBrothersInArms"}, {455, "medalCrucialContribution"}, {461, "sturdy"},
    {467, "jointVictory"}, {472, "camper"}, {473, "mainGun"},
};

namespace {

// A linear scan that returns the first entry with this id, so a duplicate id further down could
// never be reached. The returned view points at a string literal and so stays valid for the whole
// run.
std::optional<std::string_view> lookup(const std::vector<IdName>& table, int64_t id) {
    auto it = std::find_if(table.begin(), table.end(), [&](const IdName& entry) { return entry.id == id; });
    return it == table.end() ? std::nullopt : std::optional<std::string_view>(it->name);
}

}  // namespace

std::optional<std::string_view> map_name(int64_t map_id) { return lookup(MAP_IDS, map_id); }

std::optional<std::string_view> room_type(int64_t room_id) { return lookup(ROOM_TYPES, room_id); }

std::optional<std::string_view> medal_name(int64_t medal_id) { return lookup(_MEDAL_NUM_ID, medal_id); }

}  // namespace korvane_agent::replay_parser
