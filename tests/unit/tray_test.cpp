#include "korvane_agent/app/desktop/tray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "core/host.h"
#include "core/log.h"
#include "support/stand_ins.h"

namespace {

using namespace korvane_agent::desktop;
using test_support::EnvOverride;
using test_support::ToolStandIns;

// The icon as geometry, independent of how draw_icon rasterises it. Pixel (x, y) is the unit
// square [x, x+1) x [y, y+1), judged by its centre. The rounded rectangle covers the squares of
// columns 6..58 and rows 14..50, i.e. the region [6, 59] x [14, 51] with quarter circles of
// radius 6 at its corners; the outline is what lies outside the same region shrunk by 4 on every
// side (corner radius 6 - 4 = 2).
struct Region {
    double left, top, right, bottom, radius;

    // The centre of the corner circle nearest to (px, py), when the point lies in a corner square.
    bool corner(double px, double py, double& cx, double& cy) const {
        bool in_x = px < left + radius || px > right - radius;
        bool in_y = py < top + radius || py > bottom - radius;
        cx = px < left + radius ? left + radius : right - radius;
        cy = py < top + radius ? top + radius : bottom - radius;
        return in_x && in_y;
    }
    bool contains(double px, double py) const {
        if (px < left || px > right || py < top || py > bottom) {
            return false;
        }
        double cx, cy;
        return !corner(px, py, cx, cy) || std::hypot(px - cx, py - cy) <= radius;
    }
    // Within one pixel of a corner's arc: either side of the arc is a fair drawing there.
    bool near_arc(double px, double py) const {
        double cx, cy;
        return px >= left - 1 && px <= right + 1 && py >= top - 1 && py <= bottom + 1 && corner(px, py, cx, cy) &&
               std::abs(std::hypot(px - cx, py - cy) - radius) <= 1.0;
    }
};

constexpr Region OUTER{6, 14, 59, 51, 6};
constexpr Region INNER{10, 18, 55, 47, 2};

bool in_bar(int x, int y) { return x >= 18 && x <= 46 && y >= 28 && y <= 34; }

std::string describe(Rgba c) {
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
           std::to_string(c.a) + ")";
}

TEST(TrayIcon, PixelsFollowTheShapes) {
    IconPicture icon = draw_icon();
    ASSERT_EQ(icon.pixels.size(), static_cast<size_t>(ICON_SIZE * ICON_SIZE));
    int arc_pixels = 0;
    for (int y = 0; y < ICON_SIZE; ++y) {
        for (int x = 0; x < ICON_SIZE; ++x) {
            double px = x + 0.5, py = y + 0.5;
            Rgba got = icon.at(x, y);
            Rgba want = in_bar(x, y)              ? VERDIGRIS
                        : !OUTER.contains(px, py) ? CLEAR
                        : INNER.contains(px, py)  ? STEEL
                                                  : VERDIGRIS;
            if (got == want) {
                continue;
            }
            // Only at a corner's arc may the drawing pick the colour on the other side.
            bool outer_arc = OUTER.near_arc(px, py) && (got == CLEAR || got == VERDIGRIS);
            bool inner_arc = INNER.near_arc(px, py) && (got == VERDIGRIS || got == STEEL);
            EXPECT_TRUE(!in_bar(x, y) && (outer_arc || inner_arc))
                << "pixel (" << x << ", " << y << ") is " << describe(got) << ", want " << describe(want);
            ++arc_pixels;
        }
    }
    // The two readings of a corner differ by half a pixel at most; a handful of pixels per corner.
    EXPECT_LE(arc_pixels, 4 * 8);
}

TEST(TrayIcon, StraightEdgesAndBarExactly) {
    IconPicture icon = draw_icon();
    struct Probe {
        int x, y;
        Rgba want;
    };
    const Probe probes[] = {
        // Left outline, four columns, then the fill; the column before it is transparent.
        {5, 32, CLEAR},
        {6, 32, VERDIGRIS},
        {9, 32, VERDIGRIS},
        {10, 32, STEEL},
        // Right side.
        {54, 32, STEEL},
        {55, 32, VERDIGRIS},
        {58, 32, VERDIGRIS},
        {59, 32, CLEAR},
        // Top and bottom.
        {32, 13, CLEAR},
        {32, 14, VERDIGRIS},
        {32, 17, VERDIGRIS},
        {32, 18, STEEL},
        {32, 46, STEEL},
        {32, 47, VERDIGRIS},
        {32, 50, VERDIGRIS},
        {32, 51, CLEAR},
        // The bar's corners and the fill just around it.
        {18, 28, VERDIGRIS},
        {46, 28, VERDIGRIS},
        {18, 34, VERDIGRIS},
        {46, 34, VERDIGRIS},
        {17, 31, STEEL},
        {47, 31, STEEL},
        {32, 27, STEEL},
        {32, 35, STEEL},
        // The picture's corners and its rows above and below the rectangle.
        {0, 0, CLEAR},
        {63, 63, CLEAR},
        {6, 14, CLEAR},
        {58, 50, CLEAR},
    };
    for (const Probe& probe : probes) {
        EXPECT_EQ(icon.at(probe.x, probe.y), probe.want)
            << "pixel (" << probe.x << ", " << probe.y << ") is " << describe(icon.at(probe.x, probe.y));
    }
}

TEST(TrayIcon, AreasMatchTheShapes) {
    // The band above lets a corner be off by a pixel here and there; a wrong radius is off in
    // every arc pixel at once, which shows in the areas. A rounded rectangle of w x h with corner
    // radius r covers w*h - (4 - pi) r^2.
    auto area = [](const Region& region) {
        double w = region.right - region.left, h = region.bottom - region.top;
        return w * h - (4.0 - M_PI) * region.radius * region.radius;
    };
    IconPicture icon = draw_icon();
    int painted = 0, steel = 0;
    for (const Rgba& pixel : icon.pixels) {
        painted += pixel != CLEAR;
        steel += pixel == STEEL;
    }
    const double bar = 29.0 * 7.0;
    EXPECT_NEAR(painted, area(OUTER), 4.0);
    EXPECT_NEAR(steel, area(INNER) - bar, 4.0);
}

TEST(TrayIcon, CornersAreMirrorImages) {
    // The rectangle is centred on x = 32 and y = 32: an arc drawn differently in one corner shows
    // as a broken mirror even where the tolerance above lets each corner pass on its own.
    IconPicture icon = draw_icon();
    for (int y = 1; y < ICON_SIZE; ++y) {
        for (int x = 1; x < ICON_SIZE; ++x) {
            EXPECT_EQ(icon.at(x, y), icon.at(ICON_SIZE - x, y)) << "left-right at (" << x << ", " << y << ")";
            if (!in_bar(x, y) && !in_bar(x, ICON_SIZE - y)) {
                EXPECT_EQ(icon.at(x, y), icon.at(x, ICON_SIZE - y)) << "top-bottom at (" << x << ", " << y << ")";
            }
        }
    }
}

TEST(TrayStatusLine, Counts) {
    struct Case {
        std::map<std::string, int64_t> counts;
        const char* want;
    };
    const Case cases[] = {
        {{{"sent", 12}}, "Отправлено 12"},
        {{{"sent", 12}, {"pending", 3}}, "Отправлено 12, в очереди 3"},
        {{}, "Отправлено 0"},
        {{{"pending", 3}}, "Отправлено 0, в очереди 3"},
        {{{"sent", 12}, {"pending", 0}, {"rejected", 4}}, "Отправлено 12"},
        {{{"sent", 0}, {"pending", 1}, {"rejected", 9}}, "Отправлено 0, в очереди 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status_line(c.counts), c.want);
    }
}

class TrayMenu : public ::testing::Test {
protected:
    std::vector<std::string> log_lines;
    void SetUp() override { core::log::capture(&log_lines); }
    void TearDown() override { core::log::capture(nullptr); }
};

TEST_F(TrayMenu, QuitCallsBackOnceAndStatusSurvivesAFailingStore) {
    const core::Host host = core::Host::with("linux");
    int quits = 0;
    bool fail = false;
    std::map<std::string, int64_t> counts{{"sent", 12}, {"pending", 3}};
    Tray tray(
        "http://127.0.0.1:8765/", [&] { ++quits; },
        [&] {
            if (fail) {
                throw std::runtime_error("database is locked");
            }
            return counts;
        },
        host);
    EXPECT_EQ(tray.refresh_status(), "Отправлено 12, в очереди 3");
    fail = true;
    EXPECT_EQ(tray.refresh_status(), "Отправлено 12, в очереди 3");
    fail = false;
    counts = {{"sent", 15}};
    EXPECT_EQ(tray.refresh_status(), "Отправлено 15");

    tray.quit_chosen();
    tray.quit_chosen();
    EXPECT_EQ(quits, 1);
}

TEST_F(TrayMenu, OpenJournalStartsTheBrowser) {
    ToolStandIns tools;
    tools.define("xdg-open", "exit 0");
    const core::Host host = core::Host::with("linux", core::Environment::of_process());
    Tray tray(
        "http://127.0.0.1:8765/", [] {}, {}, host);
    tray.open_journal();
    // The opener is started without waiting for it.
    for (int i = 0; i < 200 && tools.calls_of("xdg-open").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(tools.calls_of("xdg-open"), (std::vector<std::vector<std::string>>{{"http://127.0.0.1:8765/"}}));
}

TEST_F(TrayMenu, NoTrayHostMeansNoIconAndOnlyADebugLine) {
    // A session bus that cannot be reached, and none at all: either way no icon, nothing louder
    // than DEBUG, so the launcher's fallback is quiet.
    const std::optional<std::string> addresses[] = {std::string("unix:path=/nonexistent/korvane-bus"), std::nullopt};
    for (const auto& address : addresses) {
        EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", address);
        log_lines.clear();
        const core::Host host = core::Host::with("linux");
        Tray tray(
            "http://127.0.0.1:8765/", [] {}, {}, host);
        EXPECT_FALSE(tray.build());
        tray.run_blocking();  // returns at once: no icon
        tray.stop();
        tray.stop();
        ASSERT_FALSE(log_lines.empty());
        for (const std::string& line : log_lines) {
            EXPECT_EQ(line.rfind("DEBUG ", 0), 0u) << line;
        }
    }
}

}  // namespace
