// Where the program looks for the data it ships with.

#include <gtest/gtest.h>

#include "korvane_agent/services/resources.h"
#include "support/forge.h"

namespace res = korvane_agent::resources;
namespace fs = std::filesystem;
using test_support::TempDir;

TEST(Resources, ResDir) {
    TempDir dir;
    fs::path code = dir / "bin";
    fs::path root = dir / "Resources";
    fs::create_directories(code);
    fs::create_directories(root / "korvane_agent" / "map_images");
    // Only in the resource root: found there.
    EXPECT_EQ(res::res_dir("map_images", code, root), root / "korvane_agent" / "map_images");
    // Nowhere: the location beside the code, which does not exist.
    EXPECT_EQ(res::res_dir("tank_class_icons", code, root), code / "tank_class_icons");
    EXPECT_EQ(res::res_dir("map_images", code, std::nullopt), code / "map_images");
    // Beside the code wins over the resource root.
    fs::create_directories(code / "map_images");
    EXPECT_EQ(res::res_dir("map_images", code, root), code / "map_images");
    // A file of that name is not a folder.
    test_support::write_text(code / "tank_class_icons", "x");
    fs::create_directories(root / "korvane_agent" / "tank_class_icons");
    EXPECT_EQ(res::res_dir("tank_class_icons", code, root), root / "korvane_agent" / "tank_class_icons");
    // The program's own lookup names the folder beside the executable unless it lives elsewhere.
    EXPECT_EQ(res::map_images_dir().filename(), "map_images");
}
