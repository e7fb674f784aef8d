#include "korvane_agent/app/desktop/tray.h"

#include <exception>
#include <utility>

#include "core/log.h"

namespace korvane_agent::desktop {

namespace {

const core::log::Logger g_log("korvane-agent.tray");

constexpr int BOX_LEFT = 6, BOX_TOP = 14, BOX_RIGHT = 58, BOX_BOTTOM = 50, BOX_RADIUS = 6;
constexpr int OUTLINE = 4;
constexpr int BAR_LEFT = 18, BAR_TOP = 28, BAR_RIGHT = 46, BAR_BOTTOM = 34;

// Whether pixel (x, y) belongs to the rounded rectangle whose outermost pixels are the given
// columns and rows. In a corner the pixel counts when its distance from the corner's centre pixel
// is below radius + 1/2 (d² ≤ r² + r, the midpoint circle's rule), which gives a symmetric arc
// without antialiasing.
bool in_rounded(int x, int y, int left, int top, int right, int bottom, int radius) {
    if (x < left || x > right || y < top || y > bottom) {
        return false;
    }
    int cx = x < left + radius ? left + radius : (x > right - radius ? right - radius : x);
    int cy = y < top + radius ? top + radius : (y > bottom - radius ? bottom - radius : y);
    int dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= radius * radius + radius;
}

}  // namespace

IconPicture draw_icon() {
    IconPicture picture;
    for (int y = 0; y < ICON_SIZE; ++y) {
        for (int x = 0; x < ICON_SIZE; ++x) {
            if (!in_rounded(x, y, BOX_LEFT, BOX_TOP, BOX_RIGHT, BOX_BOTTOM, BOX_RADIUS)) {
                continue;
            }
            // The outline is what lies between the outer shape and the same shape OUTLINE pixels
            // further in, whose corners are rounded by what is left of the radius.
            bool inner = in_rounded(x, y, BOX_LEFT + OUTLINE, BOX_TOP + OUTLINE, BOX_RIGHT - OUTLINE,
                                    BOX_BOTTOM - OUTLINE, BOX_RADIUS - OUTLINE);
            picture.at(x, y) = inner ? STEEL : VERDIGRIS;
        }
    }
    for (int y = BAR_TOP; y <= BAR_BOTTOM; ++y) {
        for (int x = BAR_LEFT; x <= BAR_RIGHT; ++x) {
            picture.at(x, y) = VERDIGRIS;
        }
    }
    return picture;
}

std::string status_line(const std::map<std::string, int64_t>& counts) {
    auto count = [&](const char* status) {
        auto found = counts.find(status);
        return found == counts.end() ? int64_t{0} : found->second;
    };
    std::string line = "Отправлено " + std::to_string(count("sent"));
    if (int64_t pending = count("pending"); pending != 0) {
        line += ", в очереди " + std::to_string(pending);
    }
    return line;
}

Tray::Tray(std::string url, std::function<void()> on_quit, launcher::StatusSource status, const core::Host& host)
    : m_url(std::move(url)),
      m_on_quit(std::move(on_quit)),
      m_status(std::move(status)),
      m_host(host),
      m_last_status(status_line({})) {}

std::string Tray::refresh_status() {
    try {
        m_last_status = status_line(m_status ? m_status() : std::map<std::string, int64_t>{});
    } catch (const std::exception& failure) {
        // A busy or broken store must not take the menu down; the last counts stay shown.
        g_log.exception(core::log::Level::debug, "строка состояния не обновилась", failure);
    }
    return m_last_status;
}

void Tray::open_journal() const {
    if (!m_host.open(m_url)) {
        g_log.warning("не удалось открыть журнал в браузере: " + m_url);
    }
}

void Tray::quit_chosen() {
    // The loop is stopped first, so that run_blocking returns on the main thread whatever the
    // callback does; a second click that arrives before the loop ends changes nothing.
    stop();
    if (m_quit_called) {
        return;
    }
    m_quit_called = true;
    g_log.info("выход из меню иконки");
    if (m_on_quit) {
        m_on_quit();
    }
}

#if !KORVANE_TRAY
// This build has no tray facility: the launcher falls back to the browser window.
struct Tray::Native {};

void Tray::NativeDeleter::operator()(Native* native) const { delete native; }

Tray::~Tray() = default;

bool Tray::build() {
    g_log.debug("агент работает без иконки в трее: в этой сборке её нет");
    return false;
}

void Tray::run_blocking() {}

void Tray::stop() { m_stopped = true; }
#endif

std::unique_ptr<launcher::TrayIcon> make_tray(const core::Host& host, const std::string& url,
                                              std::function<void()> on_quit, launcher::StatusSource status) {
    return std::make_unique<Tray>(url, std::move(on_quit), std::move(status), host);
}

}  // namespace korvane_agent::desktop
