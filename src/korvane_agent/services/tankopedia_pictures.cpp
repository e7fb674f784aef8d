// The tank pictures: proxied from the reference service and kept in the data folder.

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "korvane_agent/services/tankopedia.h"
#include "korvane_agent/services/tankopedia_fields.h"

namespace korvane_agent::tankopedia {

namespace fs = std::filesystem;
using namespace fields;

namespace {

const core::log::Logger LOG("korvane-agent.tankopedia");

}  // namespace

std::optional<std::string> Tankopedia::image(int64_t tank_id, std::string_view kind) {
    const char* which = kind == "normal" ? "normal" : "preview";
    std::string id = std::to_string(tank_id);
    fs::path file = data_dir() / IMAGE_DIR / (id + "_" + which + ".png");
    std::error_code ec;
    if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec) {
        try {
            return core::read_file(file);
        } catch (const core::IoError&) {
            // Gone or unreadable since: fetch it again below.
        }
    }
    std::string bytes;
    try {
        bytes = _get(m_settings.base + "/api/wotb/tankopedia/" + id + "/image/" + which +
                     "?region=" + core::url_quote(m_settings.region, true));
    } catch (const GetError&) {
        return std::nullopt;
    }
    if (bytes.empty()) {
        return std::nullopt;
    }
    try {
        core::write_file_atomic(file, bytes);
    } catch (const std::exception&) {
        // The picture is still served; the next request fetches it again.
    }
    return bytes;
}

std::optional<std::string> Tankopedia::image(std::string_view tank_id, std::string_view kind) {
    auto id = parse_tank_id(tank_id);
    if (!id) {
        throw std::invalid_argument("not a tank id: '" + std::string(tank_id) + "'");
    }
    return image(*id, kind);
}

}  // namespace korvane_agent::tankopedia
