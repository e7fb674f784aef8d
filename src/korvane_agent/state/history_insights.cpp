// The insights: the play-style profile, the opponents met most, the best clutches and the
// platoon partners, counted over every stored battle in storage order.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvane_agent/state/history_values.h"
#include "korvane_agent/state/history_view.h"

namespace korvane_agent::state::history {

namespace {

using core::truthy;

// Reference values per battle of the play-style profile.
constexpr double REF_DAMAGE = 1800.0;
constexpr double REF_SPOT = 600.0;
constexpr double REF_BLOCK = 900.0;
constexpr double REF_TRACK = 450.0;

// Keeps the account id text plus the latest nickname and clan tag that were truthy; rename leaves
// a field as it was when the newer battle carries a falsy one, so a name once seen is not lost.
struct Person {
    std::string account_id;
    Json nickname;
    Json clan_tag;
    void rename(const BattleFacts::Person& p) {
        if (truthy(p.nickname)) {
            nickname = p.nickname;
        }
        if (truthy(p.clan_tag)) {
            clan_tag = p.clan_tag;
        }
    }
};

// enc counts battles where this person was on the other team, and wins, losses and draws split
// those by the author's result. winrate stays 0 until add_nemesis fills it, and only for opponents
// that reach min_encounters.
struct Opponent : Person {
    int64_t enc = 0, wins = 0, losses = 0, draws = 0, kills_of = 0;
    Total dmg_to;
    double winrate = 0.0;
};

// battles and wins count platoon battles shared with the author, and my_dmg sums the author's own
// damage in them, not the partner's.
struct Partner : Person {
    int64_t battles = 0, wins = 0;
    Total my_dmg;
    double winrate = 0.0;
};

// The two sort keys are read once from the entry object when it is stored, so sorting does not
// look into the Json.
struct Clutch {
    Json object;
    double enemies_alive = 0.0;
    double kills = 0.0;
};

// People met, by account id text, in the order first met.
template <typename T>
class People {
public:
    // try_emplace records m_list.size() before the element is appended, so the new index points at
    // the element pushed next. The map holds indices, not pointers, so growth of m_list never
    // stales it.
    T& get(const std::string& id) {
        auto [it, inserted] = m_index.try_emplace(id, m_list.size());
        if (inserted) {
            m_list.emplace_back().account_id = id;
        }
        return m_list[it->second];
    }
    T* find(const std::string& id) {
        auto it = m_index.find(id);
        return it == m_index.end() ? nullptr : &m_list[it->second];
    }
    std::vector<T>& list() { return m_list; }

private:
    std::unordered_map<std::string, std::size_t> m_index;
    std::vector<T> m_list;
};

// Solo and platoon battles each get one Counter; winrate comes from win_rate over the two counts.
struct Counter {
    int64_t battles = 0, wins = 0;
    Json json() const {
        Json out = Json::object();
        out["battles"] = battles;
        out["wins"] = wins;
        out["winrate"] = win_rate(wins, battles);
        return out;
    }
};

}  // namespace

namespace {

// The clutch entry of a won battle the author survived with every mate fallen, or null.
Json clutch_of(const BattleView& b, const Json& acc, const Json& team, const Player* me) {
    // Players on the author's team other than the author, matched by account id, are mates; every
    // player on any other team counts as an opponent.
    int64_t mates = 0;
    bool mate_survived = false;
    Total mates_kills;
    int64_t opponents = 0;
    for (const Player& p : b.players) {
        if (p[p_team] == team) {
            if (p[p_account_id] != acc) {
                ++mates;
                mate_survived = mate_survived || truthy(p[p_survived]);
                mates_kills.add(p[p_enemies_destroyed]);
            }
        } else {
            ++opponents;
        }
    }
    if (mates == 0 || mate_survived) {
        return nullptr;
    }
    // The record's clutch_1vn is used as given and marked precise. Otherwise the count is
    // estimated as opponents minus the mates' kills, floored at 0: 15 opponents and 11 mate kills
    // give 4.
    Json faced;
    bool precise = false;
    if (!b.clutch_1vn.is_null()) {
        faced = b.clutch_1vn;
        precise = true;
    } else {
        // The count stays an integer unless a mate's kills were written as a double.
        if (mates_kills.is_double()) {
            double left = static_cast<double>(opponents) - mates_kills.value();
            faced = left < 0.0 ? Json(0) : Json(left);
        } else {
            faced = std::max<int64_t>(0, opponents - mates_kills.integer());
        }
    }
    // A clutch needs at least one enemy left when the last mate fell.
    if (num(faced) < 1.0) {
        return nullptr;
    }
    Json c = Json::object();
    c["arena_unique_id"] = b.arena_unique_id;
    c["map_name"] = map_name_or(b, "#");
    c["finished_at"] = b.battle[b_finished_at];
    c["tank_name"] = b.author[a_tank_name];
    c["tank_id"] = field_of(me, p_tank_id);
    c["kills"] = or_zero(field_of(me, p_enemies_destroyed));
    c["damage"] = or_zero(b.author[a_damage_dealt]);
    c["enemies_alive"] = faced;
    c["precise"] = precise;
    return c;
}

// A falsy nickname or clan tag becomes null, so Person::rename keeps what was seen before.
BattleFacts::Person person_of(const Player& p) {
    return {text_of(p[p_account_id]), truthy(p[p_nickname]) ? p[p_nickname] : Json(),
            truthy(p[p_clan_tag]) ? p[p_clan_tag] : Json()};
}

}  // namespace

// A view without an author account id gives facts with counted false, which Counts::add ignores.
// Any result other than "victory" or "defeat" maps to other and is later counted as a draw.
BattleFacts facts_of(const BattleView& b) {
    BattleFacts f;
    const Json& acc = b.author[a_account_id];
    if (acc.is_null()) {
        return f;
    }
    f.counted = true;
    f.owner = text_of(acc);
    const Json& result = b.battle[b_result];
    f.result =
        result == "victory" ? BattleFacts::victory : (result == "defeat" ? BattleFacts::defeat : BattleFacts::other);
    const Json& team = b.author[a_team];
    const Player* me = find_me(b);

    f.damage = b.author[a_damage_dealt];
    f.spot = field_of(me, p_damage_assisted_1);
    f.block = field_of(me, p_damage_blocked);
    f.track = field_of(me, p_damage_assisted_2);

    if (!team.is_null()) {
        for (const Player& p : b.players) {
            // Opponents are only collected when the author's team is known; players without an
            // account id and the author are left out.
            if (p[p_team] == team || p[p_account_id].is_null() || p[p_account_id] == acc) {
                continue;
            }
            f.opponents.push_back(person_of(p));
        }
    }
    // Hits keep only targets with an account id; the damage value is passed on as read, without a
    // default.
    for (const Target& t : b.targets) {
        if (!t[t_target_account_id].is_null()) {
            f.hits.push_back({text_of(t[t_target_account_id]), t[t_damage], truthy(t[t_killed])});
        }
    }
    // A clutch is only sought in a won battle the author survived with a known team; clutch_of
    // adds the no-surviving-mate rule.
    if (f.result == BattleFacts::victory && truthy(b.author[a_survived]) && !team.is_null()) {
        f.clutch = clutch_of(b, acc, team, me);
    }
    // A falsy platoon id, or no player row for the author, means a solo battle with no partners.
    const Json& platoon = field_of(me, p_platoon_id);
    f.platoon = truthy(platoon);
    if (f.platoon) {
        for (const Player& p : b.players) {
            if (p[p_platoon_id] != platoon || p[p_account_id] == acc || p[p_account_id].is_null()) {
                continue;
            }
            f.partners.push_back(person_of(p));
        }
    }
    return f;
}

class InsightsBuilder::Counts {
public:
    // No owner, an empty one or "0" counts every owner's battles; any other value must equal the
    // battle's owner text exactly.
    explicit Counts(const InsightsOptions& options) : m_options(options) {
        const std::optional<std::string>& owner = options.owner;
        m_all = !owner || owner->empty() || *owner == "0";
    }

    // Opponents are registered before hits are applied, so a hit on someone met first in this very
    // battle is credited. Hits on ids never met as opponents are dropped.
    void add(const BattleFacts& f) {
        if (!f.counted) {
            return;
        }
        if (!m_all && f.owner != *m_options.owner) {
            return;
        }
        ++m_scanned;
        const bool win = f.result == BattleFacts::victory;

        m_dmg.add(f.damage);
        m_spot.add(f.spot);
        m_block.add(f.block);
        m_track.add(f.track);

        for (const BattleFacts::Person& p : f.opponents) {
            Opponent& o = m_opponents.get(p.account_id);
            o.rename(p);
            ++o.enc;
            if (win) {
                ++o.wins;
            } else if (f.result == BattleFacts::defeat) {
                ++o.losses;
            } else {
                ++o.draws;
            }
        }
        for (const BattleFacts::Hit& hit : f.hits) {
            if (Opponent* o = m_opponents.find(hit.account_id)) {
                o->dmg_to.add(hit.damage);
                if (hit.killed) {
                    ++o->kills_of;
                }
            }
        }

        // Every clutch is kept here; ordering and the limit are applied only in result.
        if (!f.clutch.is_null()) {
            m_clutches.push_back(Clutch{f.clutch, num(f.clutch["enemies_alive"]), num(f.clutch["kills"])});
        }

        // Each counted battle goes to exactly one of the two counters, chosen by f.platoon.
        Counter& counter = f.platoon ? m_platoon : m_solo;
        ++counter.battles;
        counter.wins += win ? 1 : 0;
        for (const BattleFacts::Person& p : f.partners) {
            Partner& partner = m_partners.get(p.account_id);
            partner.rename(p);
            ++partner.battles;
            partner.wins += win ? 1 : 0;
            // A missing author damage counts as zero toward each partner's total.
            partner.my_dmg.add(or_zero(f.damage));
        }
    }

    Json result() {
        Json out = Json::object();
        out["scanned"] = m_scanned;
        out["archetype"] = archetype();
        add_nemesis(out);
        // Most enemies alive first, then most kills; stable_sort keeps storage order among full
        // ties, which also decides clutch_best.
        std::stable_sort(m_clutches.begin(), m_clutches.end(), [](const Clutch& a, const Clutch& b) {
            if (a.enemies_alive != b.enemies_alive) {
                return a.enemies_alive > b.enemies_alive;
            }
            return a.kills > b.kills;
        });
        Json clutch = Json::array();
        for (std::size_t i = 0; i < m_clutches.size() && i < limit(); ++i) {
            clutch.push_back(m_clutches[i].object);
        }
        out["clutch"] = std::move(clutch);
        out["clutch_total"] = m_clutches.size();
        out["clutch_best"] = m_clutches.empty() ? Json() : m_clutches.front().object;
        out["synergy"] = synergy();
        return out;
    }

private:
    // A negative limit acts as 0, leaving the listed arrays empty while totals and best entries
    // are still filled.
    std::size_t limit() const { return static_cast<std::size_t>(std::max<int64_t>(m_options.limit, 0)); }

    static Json person(const Person& p) {
        Json out = Json::object();
        out["account_id"] = p.account_id;
        out["nickname"] = p.nickname;
        out["clan_tag"] = p.clan_tag;
        return out;
    }

    void add_nemesis(Json& out) {
        std::vector<Opponent*> frequent;
        for (Opponent& o : m_opponents.list()) {
            if (o.enc >= m_options.min_encounters) {
                o.winrate = win_rate(o.wins, o.enc);
                frequent.push_back(&o);
            }
        }
        // Most encounters first; among equal counts the lower win rate comes first.
        std::stable_sort(frequent.begin(), frequent.end(), [](const Opponent* a, const Opponent* b) {
            if (a->enc != b->enc) {
                return a->enc > b->enc;
            }
            return a->winrate < b->winrate;
        });
        auto to_json = [](const Opponent& o) {
            Json j = person(o);
            j["enc"] = o.enc;
            j["wins"] = o.wins;
            j["losses"] = o.losses;
            j["draws"] = o.draws;
            j["dmg_to"] = o.dmg_to.json();
            j["kills_of"] = o.kills_of;
            j["winrate"] = o.winrate;
            return j;
        };
        Json nemesis = Json::array();
        for (std::size_t i = 0; i < frequent.size() && i < limit(); ++i) {
            nemesis.push_back(to_json(*frequent[i]));
        }
        // Worst and best look at every opponent passing min_encounters, not just the listed ones;
        // a tie in win rate goes to the one met more often, and a full tie to the one earlier in
        // that order.
        const Opponent* worst = nullptr;
        const Opponent* best = nullptr;
        for (const Opponent* o : frequent) {
            if (worst == nullptr || o->winrate < worst->winrate ||
                (o->winrate == worst->winrate && o->enc > worst->enc)) {
                worst = o;
            }
            if (best == nullptr || o->winrate > best->winrate || (o->winrate == best->winrate && o->enc > best->enc)) {
                best = o;
            }
        }
        out["nemesis"] = std::move(nemesis);
        out["nemesis_worst"] = worst != nullptr ? to_json(*worst) : Json();
        out["nemesis_best"] = best != nullptr ? to_json(*best) : Json();
    }

    // Each partner's synergy is its win rate minus the solo win rate, rounded to one decimal:
    // rates 60 and 52.5 give 7.5.
    Json synergy() {
        const double solo_rate = win_rate(m_solo.wins, m_solo.battles);
        std::vector<Partner*> frequent;
        for (Partner& p : m_partners.list()) {
            if (p.battles >= m_options.min_partner_battles) {
                p.winrate = win_rate(p.wins, p.battles);
                frequent.push_back(&p);
            }
        }
        // Sorted by shared battles only; stable_sort keeps first-met order among equals.
        std::stable_sort(frequent.begin(), frequent.end(),
                         [](const Partner* a, const Partner* b) { return a->battles > b->battles; });
        Json partners = Json::array();
        for (std::size_t i = 0; i < frequent.size() && i < limit(); ++i) {
            const Partner& p = *frequent[i];
            Json j = person(p);
            j["battles"] = p.battles;
            j["wins"] = p.wins;
            j["my_dmg"] = p.my_dmg.json();
            j["winrate"] = p.winrate;
            // Every partner in the list was added at least once, so battles is at least 1 and the
            // division is defined.
            j["avg_dmg"] = round0(p.my_dmg.value() / static_cast<double>(p.battles));
            j["synergy"] = round1(p.winrate - solo_rate);
            partners.push_back(std::move(j));
        }
        Json out = Json::object();
        out["solo"] = m_solo.json();
        out["platoon"] = m_platoon.json();
        out["partners"] = std::move(partners);
        return out;
    }

    // Each average per scanned battle is divided by its reference value and turned into a percent
    // of the four ratios' sum. Averages of 1800, 300, 0 and 0 give ratios 1, 0.5, 0 and 0, so
    // shares of 66.7, 33.3, 0 and 0 and aggressor dominant.
    Json archetype() const {
        if (m_scanned == 0) {
            return nullptr;
        }
        const double n = static_cast<double>(m_scanned);
        const std::array<double, 4> avg = {m_dmg.value() / n, m_spot.value() / n, m_block.value() / n,
                                           m_track.value() / n};
        const std::array<double, 4> ratio = {avg[0] / REF_DAMAGE, avg[1] / REF_SPOT, avg[2] / REF_BLOCK,
                                             avg[3] / REF_TRACK};
        double total = ratio[0] + ratio[1] + ratio[2] + ratio[3];
        // With all averages zero the total is set to 1, so every share is 0 instead of a division
        // by zero.
        if (total == 0.0) {
            total = 1.0;
        }
        static constexpr std::array<const char*, 4> STYLES = {"aggressor", "scout", "bulwark", "support"};
        Json shares = Json::object();
        std::size_t dominant = 0;
        std::array<double, 4> share{};
        for (std::size_t i = 0; i < 4; ++i) {
            share[i] = round1(100.0 * ratio[i] / total);
            shares[STYLES[i]] = share[i];
            // Strictly greater wins, so equal shares keep the earlier style in STYLES order, and
            // all zeros give aggressor.
            if (share[i] > share[dominant]) {
                dominant = i;
            }
        }
        Json averages = Json::object();
        averages["dmg"] = round0(avg[0]);
        averages["spot"] = round0(avg[1]);
        averages["block"] = round0(avg[2]);
        averages["track"] = round0(avg[3]);
        Json out = Json::object();
        out["dominant"] = STYLES[dominant];
        out["shares"] = std::move(shares);
        out["avg"] = std::move(averages);
        out["battles"] = m_scanned;
        return out;
    }

    InsightsOptions m_options;
    bool m_all = true;
    int64_t m_scanned = 0;
    Total m_dmg, m_spot, m_block, m_track;
    People<Opponent> m_opponents;
    People<Partner> m_partners;
    std::vector<Clutch> m_clutches;
    Counter m_solo, m_platoon;
};

InsightsBuilder::InsightsBuilder(const InsightsOptions& options) : m_counts(std::make_unique<Counts>(options)) {}

InsightsBuilder::~InsightsBuilder() = default;

// A view is reduced to its facts first, so both add overloads count through the same path.
void InsightsBuilder::add(const BattleView& b) { m_counts->add(facts_of(b)); }

void InsightsBuilder::add(const BattleFacts& facts) { m_counts->add(facts); }

Json InsightsBuilder::result() { return m_counts->result(); }

// One reader and one view serve every payload; a payload read rejects as not a battle is skipped
// without resetting the builder.
Json insights(const std::vector<std::string>& payloads, const InsightsOptions& options, Reader reader) {
    PayloadReader read(reader);
    BattleView view;
    InsightsBuilder builder(options);
    for (const std::string& payload : payloads) {
        if (read.read(payload, view)) {
            builder.add(view);
        }
    }
    return builder.result();
}

}  // namespace korvane_agent::state::history
