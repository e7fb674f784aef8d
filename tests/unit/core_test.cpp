#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iomanip>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/host.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "core/single_flight.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/stand_ins.h"

namespace fs = std::filesystem;

namespace {

TEST(CoreJson, DoublesUseTheShortestRoundTripForm) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {150.5, "150.5"},   {1.0, "1.0"},        {-2.0, "-2.0"},       {0.0, "0.0"},
        {0.1, "0.1"},       {1e16, "1e+16"},     {1e15, "1000000000000000.0"},
        {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"}, {123456789.125, "123456789.125"},
        {0.3499999940395355, "0.3499999940395355"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"}, {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::format_double(c.value), c.text);
    }
}

// The writer gives, piece by piece, the bytes dump gives for the same tree, in every style.
TEST(CoreJsonWriter, PiecesWriteWhatDumpWritesForTheSameTree) {
    using core::Json;
    using core::JsonStyle;
    struct Case {
        const char* what;
        Json tree;
        std::function<void(core::JsonWriter&)> pieces;
    } cases[] = {
        {"a scalar alone", Json(-7), [](core::JsonWriter& w) { w.number(-7); }},
        {"empty containers", Json{{"a", Json::array()}, {"b", Json::object()}},
         [](core::JsonWriter& w) {
             w.begin_object();
             w.key("a");
             w.begin_array();
             w.end_array();
             w.key("b");
             w.begin_object();
             w.end_object();
             w.end_object();
         }},
        {"nested arrays of every kind of item",
         Json::array({Json::array({1.5, -2, 18446744073709551615ull, true, false, nullptr}), "Кв\"\n\xF0\x9F\x98\x80",
                      Json::array({Json::array()})}),
         [](core::JsonWriter& w) {
             w.begin_array();
             w.begin_array();
             w.number(1.5);
             w.number(int8_t{-2});
             w.number(18446744073709551615ull);
             w.boolean(true);
             w.boolean(false);
             w.null();
             w.end_array();
             w.string("Кв\"\n\xF0\x9F\x98\x80");
             w.begin_array();
             w.begin_array();
             w.end_array();
             w.end_array();
             w.end_array();
         }},
        {"keys that need escaping, invalid UTF-8 repaired, whole values inside pieces",
         Json{{"caf\xE9", 1}, {"é\t", {{"x", Json::array({0.1, "y"})}}}, {"z", Json::object()}},
         [](core::JsonWriter& w) {
             w.begin_object();
             w.key("caf\xE9");
             w.number(uint16_t{1});
             w.key("é\t");
             w.value(Json{{"x", Json::array({0.1, "y"})}});
             w.key("z");
             w.value(Json::object());
             w.end_object();
         }},
    };
    for (const Case& c : cases) {
        for (JsonStyle style : {JsonStyle::indented, JsonStyle::spaced, JsonStyle::compact_ascii}) {
            core::JsonWriter writer(style);
            c.pieces(writer);
            EXPECT_EQ(writer.text(), core::dump(c.tree, style)) << c.what << ", style " << static_cast<int>(style);
        }
    }
}

// A value written by another writer, in its own style, goes in as it is, with the separators of
// the writer it goes into around it.
TEST(CoreJsonWriter, TextOfAnotherWriterGoesInAsItIs) {
    core::JsonWriter inner(core::JsonStyle::spaced);
    inner.value(core::Json::array({"ж", 1}));
    core::JsonWriter outer(core::JsonStyle::compact_ascii);
    outer.begin_object();
    outer.key("a");
    outer.string("ж");
    outer.key("b");
    outer.json_text(inner.text());
    outer.key("c");
    outer.begin_array();
    outer.json_text("null");
    outer.json_text("{}");
    outer.end_array();
    outer.end_object();
    EXPECT_EQ(outer.text(), "{\"a\":\"\\u0436\",\"b\":[\"ж\", 1],\"c\":[null,{}]}");
}

TEST(CoreJsonWriter, MisuseIsRefused) {
    struct Case {
        const char* what;
        std::function<void(core::JsonWriter&)> pieces;
    } cases[] = {
        {"a key outside an object", [](core::JsonWriter& w) { w.key("a"); }},
        {"a key in an array", [](core::JsonWriter& w) { w.begin_array(); w.key("a"); }},
        {"two keys in a row", [](core::JsonWriter& w) { w.begin_object(); w.key("a"); w.key("b"); }},
        {"an object member without a key", [](core::JsonWriter& w) { w.begin_object(); w.number(1); }},
        {"closing what was not opened", [](core::JsonWriter& w) { w.end_array(); }},
        {"closing an array as an object", [](core::JsonWriter& w) { w.begin_array(); w.end_object(); }},
        {"closing after a key without its value", [](core::JsonWriter& w) { w.begin_object(); w.key("a"); w.end_object(); }},
    };
    for (const Case& c : cases) {
        core::JsonWriter writer(core::JsonStyle::spaced);
        EXPECT_THROW(c.pieces(writer), std::logic_error) << c.what;
    }
}

// A number said to be rounded to n places is written as format_double writes it, whether the
// promise holds or not.
TEST(CoreJsonWriter, RoundedNumbersReadAsTheShortestForm) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {150.5, 1, "150.5"},       {150.5, 2, "150.5"},       {150.0, 1, "150.0"},      {-0.25, 2, "-0.25"},
        {0.1, 1, "0.1"},           {0.05, 2, "0.05"},         {0.001, 3, "0.001"},      {0.0001, 4, "0.0001"},
        {1000.0, 0, "1000.0"},     {-3.0, 3, "-3.0"},         {3.1416, 4, "3.1416"},    {0.0, 2, "0.0"},
        {-0.0, 1, "-0.0"},         {0.15, 1, "0.15"},         {1.0 / 3, 2, "0.3333333333333333"},
        {2.675, 2, "2.675"},       {1e15, 1, "1000000000000000.0"}, {1e16, 2, "1e+16"},
        {123456.7, 1, "123456.7"}, {5e-324, 3, "5e-324"},     {1.5e-5, 4, "1.5e-05"},   {2.5, -1, "2.5"},
        {2.5, 5, "2.5"},           {std::nan(""), 1, "null"}, {-std::numeric_limits<double>::infinity(), 2, "null"},
        {56294995342130.5, 1, "56294995342130.5"},    // tenths just under 2^49: the integer of its digits
        {56294995342131.5, 1, "56294995342131.5"},    // tenths from 2^49 on: the general search
    };
    for (const Case& c : cases) {
        core::JsonWriter writer(core::JsonStyle::spaced);
        writer.number(c.value, c.decimals);
        EXPECT_EQ(writer.text(), c.text) << c.value << " at " << c.decimals;
        EXPECT_EQ(core::format_double(c.value), c.text) << c.value;
    }
    // Every rounding a timeline makes, over the magnitudes it meets and beyond.
    std::mt19937_64 random(13);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 200000; ++i) {
        const double magnitude = std::pow(10.0, (i % 17) - 4);
        const int decimals = i % 5;
        for (double value : {unit(random) * magnitude, core::round_half_even(unit(random) * magnitude, decimals)}) {
            core::JsonWriter writer(core::JsonStyle::compact_ascii);
            writer.number(value, decimals);
            ASSERT_EQ(writer.text(), core::format_double(value)) << std::setprecision(17) << value << " at " << decimals;
        }
    }
}

// Files from outside the program: only regular files are opened, never waited on, and a reader
// with a limit refuses a larger file by its size before reading it, or by what it delivers.
TEST(CoreFiles, RegularFilesOnlyAndReadUnderALimit) {
    test_support::TempDir dir;
    test_support::write_text(dir / "small", "0123456789");
    test_support::write_text(dir / "sparse", "x");
    fs::resize_file(dir / "sparse", 700ull << 20);
    fs::create_directories(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "small", dir / "link_to_small");
    enum class Outcome { content, too_large, refused };
    struct Case {
        const char* name;
        uint64_t limit;
        Outcome outcome;
    } cases[] = {
        {"small", 10, Outcome::content},       {"link_to_small", 10, Outcome::content},
        {"small", 9, Outcome::too_large},      {"sparse", 4ull << 20, Outcome::too_large},
        {"fifo", 1 << 20, Outcome::refused},   {"zero", 1 << 20, Outcome::refused},
        {"folder", 1 << 20, Outcome::refused}, {"missing", 1 << 20, Outcome::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening a FIFO that blocked would never come back: wait for the answer in another thread.
        auto reading = std::async(std::launch::async, [&]() -> std::pair<Outcome, std::string> {
            try {
                return {Outcome::content, core::read_regular_file(dir / c.name, c.limit)};
            } catch (const core::FileTooLarge& large) {
                EXPECT_GT(large.size(), c.limit);
                EXPECT_EQ(large.limit(), c.limit);
                return {Outcome::too_large, large.what()};
            } catch (const core::IoError& refused) {
                return {Outcome::refused, refused.what()};
            }
        });
        if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waited";
            int writer = open((dir / c.name).c_str(), O_WRONLY | O_NONBLOCK);  // lets the reader end
            if (writer >= 0) {
                close(writer);
            }
        }
        auto [outcome, text] = reading.get();
        EXPECT_EQ(outcome, c.outcome) << text;
        if (c.outcome == Outcome::content) {
            EXPECT_EQ(text, "0123456789");
        } else {
            EXPECT_NE(text.find(c.name), std::string::npos) << text;  // the message names the file
        }
    }
    // The open descriptor belongs to a regular file and reports its size; release hands it over.
    core::RegularFile file = core::RegularFile::open(dir / "sparse");
    EXPECT_EQ(file.size(), 700ull << 20);
    int fd = file.release();
    EXPECT_GE(fd, 0);
    EXPECT_EQ(file.descriptor(), -1);
    close(fd);
}

TEST(CoreJson, TruthOfValues) {
    using core::Json;
    for (const char* text : {"null", "false", "0", "-0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(core::truthy(Json::parse(text))) << text;
    }
    for (const char* text : {"true", "1", "-1", "0.5", "18446744073709551615", "\"0\"", "\"false\"", "\" \"",
                             "[0]", "[null]", "{\"a\": null}"}) {
        EXPECT_TRUE(core::truthy(Json::parse(text))) << text;
    }
}

TEST(CorePlatform, WordCanBeForcedToOneOfTheThree) {
    const std::string built = core::platform_word(core::Environment());
    for (const char* word : {"darwin", "win32", "linux"}) {
        core::Environment forced({{"KORVANE_PLATFORM", word}});
        EXPECT_EQ(core::platform_word(forced), word);
        EXPECT_EQ(core::Host::with("", forced).platform, word);
    }
    for (const char* ignored : {"", "Darwin", "macos", "win", "windows", "linux "}) {
        core::Environment forced({{"KORVANE_PLATFORM", ignored}});
        EXPECT_EQ(core::platform_word(forced), built) << ignored;
    }
    // The process's own word reads the same variable.
    test_support::EnvOverride forced("KORVANE_PLATFORM", "darwin");
    EXPECT_EQ(core::platform_word(), "darwin");
    EXPECT_EQ(core::Host::of_process().platform, "darwin");
}

TEST(CoreJson, ThreeStyles) {
    core::Json value = core::Json::object();
    value["b"] = 1;
    value["a"] = core::Json::array({"Кв\"\n", 2.0, nullptr, core::Json::object(), core::Json::array()});
    value["c"] = {{"x", true}};
    EXPECT_EQ(core::dump(value, core::JsonStyle::indented),
              "{\n  \"b\": 1,\n  \"a\": [\n    \"Кв\\\"\\n\",\n    2.0,\n    null,\n    {},\n    []\n  ],\n"
              "  \"c\": {\n    \"x\": true\n  }\n}");
    EXPECT_EQ(core::dump(value, core::JsonStyle::spaced),
              "{\"b\": 1, \"a\": [\"Кв\\\"\\n\", 2.0, null, {}, []], \"c\": {\"x\": true}}");
    EXPECT_EQ(core::dump(value, core::JsonStyle::compact_ascii),
              "{\"b\":1,\"a\":[\"\\u041a\\u0432\\\"\\n\",2.0,null,{},[]],\"c\":{\"x\":true}}");
    EXPECT_EQ(core::dump(core::Json("\xF0\x9F\x98\x80\x01"), core::JsonStyle::compact_ascii),
              "\"\\ud83d\\ude00\\u0001\"");
    EXPECT_EQ(core::dump(core::Json(18446744073709551615ull), core::JsonStyle::spaced), "18446744073709551615");
}

// The writer fed piece by piece spells a value exactly as dump spells the same value as a tree, in
// every style: separators, indentation, empty containers, numbers at their limits, repaired text.
TEST(CoreJson, WriterPieceByPieceSpellsAsDump) {
    core::Json tree = core::Json::object();
    tree["n"] = nullptr;
    tree["t"] = true;
    tree["min"] = std::numeric_limits<int64_t>::min();
    tree["max"] = std::numeric_limits<uint64_t>::max();
    tree["d"] = core::Json::array({0.1, -0.0, 1e20, std::nan("")});
    tree["s"] = "Кв\"\\\n\x01\xC3(";
    tree["empty"] = core::Json::object({{"a", core::Json::array()}, {"o", core::Json::object()}});
    tree["sub"] = core::Json::parse(R"({"x": [1, {"y": [[], {}]}], "z": "ё"})");
    tree["last"] = core::Json::array({core::Json::array({1, 2}), "end"});

    auto piecewise = [](core::JsonStyle style) {
        core::JsonWriter w(style);
        w.begin_object();
        w.key("n");
        w.null();
        w.key("t");
        w.boolean(true);
        w.key("min");
        w.number(std::numeric_limits<int64_t>::min());
        w.key("max");
        w.number(std::numeric_limits<uint64_t>::max());
        w.key("d");
        w.begin_array();
        for (double d : {0.1, -0.0, 1e20, std::nan("")}) {
            w.number(d);
        }
        w.end_array();
        w.key("s");
        w.string("Кв\"\\\n\x01\xC3(");
        w.key("empty");
        w.begin_object();
        w.key("a");
        w.begin_array();
        w.end_array();
        w.key("o");
        w.begin_object();
        w.end_object();
        w.end_object();
        w.key("sub");
        w.value(core::Json::parse(R"({"x": [1, {"y": [[], {}]}], "z": "ё"})"));
        w.key("last");
        w.begin_array();
        w.value(core::Json::array({1, 2}));
        w.string("end");
        w.end_array();
        w.end_object();
        return w.take();
    };
    for (core::JsonStyle style : {core::JsonStyle::indented, core::JsonStyle::spaced, core::JsonStyle::compact_ascii}) {
        std::string text = piecewise(style);
        EXPECT_EQ(text, core::dump(tree, style)) << static_cast<int>(style);
        EXPECT_TRUE(core::is_valid_utf8(text));
    }
    // A lone value, and a writer used again after take().
    core::JsonWriter w(core::JsonStyle::indented);
    w.begin_array();
    w.end_array();
    EXPECT_EQ(w.take(), "[]");
    w.string("x");
    EXPECT_EQ(w.take(), "\"x\"");
}

TEST(CoreText, RoundHalfEvenOnTheExactDouble) {
    EXPECT_EQ(core::round_half_even(2.5, 0), 2.0);
    EXPECT_EQ(core::round_half_even(3.5, 0), 4.0);
    EXPECT_EQ(core::round_half_even(-2.5, 0), -2.0);
    EXPECT_EQ(core::round_half_even(0.125, 2), 0.12);   // exact tie
    EXPECT_EQ(core::round_half_even(0.375, 2), 0.38);   // exact tie
    EXPECT_EQ(core::round_half_even(2.675, 2), 2.67);   // below the tie as a double
    EXPECT_EQ(core::round_half_even(0.15, 1), 0.1);     // 0.1499999...
    EXPECT_TRUE(std::signbit(core::round_half_even(-0.04, 1)));  // as "-0.0" reads back
}

// The quick path must agree with the exact decimal conversion everywhere, ties and near-ties
// included: printf of the exact double, read back.
TEST(CoreText, RoundHalfEvenAgreesWithExactConversion) {
    auto exact = [](double value, int decimals) {
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
        return std::strtod(buf, nullptr);
    };
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> wide(-5000.0, 5000.0);
    std::uniform_int_distribution<int> places(0, 6);
    for (int i = 0; i < 300000; ++i) {
        int decimals = places(rng);
        double v = wide(rng);
        // Every third value sits on or next to a decimal half, where the two paths could part.
        if (i % 3 == 0) {
            double p = std::pow(10.0, decimals);
            v = (std::round(v * p) + 0.5) / p;
            v = i % 2 ? std::nextafter(v, 1e9) : v;
        }
        double got = core::round_half_even(v, decimals);
        double want = exact(v, decimals);
        ASSERT_EQ(got, want) << std::setprecision(17) << v << " to " << decimals;
        ASSERT_EQ(std::signbit(got), std::signbit(want)) << v;
    }
    for (double tie : {0.5, 1.5, 2.5, 0.25, 0.75, 1e9 + 0.5, 123456.125}) {
        for (int decimals : {0, 1, 2}) {
            EXPECT_EQ(core::round_half_even(tie, decimals), exact(tie, decimals)) << tie;
            EXPECT_EQ(core::round_half_even(-tie, decimals), exact(-tie, decimals)) << tie;
        }
    }
}

TEST(CoreText, IsoTimes) {
    EXPECT_EQ(core::iso_utc(1714567890), "2024-05-01T12:51:30+00:00");
    EXPECT_EQ(core::iso_utc(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(core::iso_utc(-1), "1969-12-31T23:59:59+00:00");
    EXPECT_EQ(core::iso_utc(951782400), "2000-02-29T00:00:00+00:00");
    EXPECT_EQ(core::iso_utc(253402300799), "9999-12-31T23:59:59+00:00");
    EXPECT_FALSE(core::iso_utc(253402300800));
    EXPECT_FALSE(core::iso_utc(-62135596801));
}

TEST(CoreText, Utf8RepairByMaximalSubparts) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"ok", "ok"},
        {"\xC3\x28", "\xEF\xBF\xBD("},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},              // a truncated 4-byte form is one subpart
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"a\xFFz", "a\xEF\xBF\xBDz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::utf8_replace_invalid(c.in), c.out);
        EXPECT_EQ(core::is_valid_utf8(c.in), c.in == c.out);
    }
}

// Strings that picked up bytes which are not UTF-8 (a file name, a failure's text quoting one) are
// written repaired in every style, keys included, so the text always reads back.
TEST(CoreJson, InvalidUtf8IsWrittenRepaired) {
    core::Json value = {{"caf\xE9", core::Json::array({"a\xFFz", "\xED\xA0\x80", "ok"})}};
    struct Case {
        core::JsonStyle style;
        std::string text;
    } cases[] = {
        {core::JsonStyle::spaced, "{\"caf\xEF\xBF\xBD\": [\"a\xEF\xBF\xBDz\", \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\", \"ok\"]}"},
        {core::JsonStyle::compact_ascii, "{\"caf\\ufffd\":[\"a\\ufffdz\",\"\\ufffd\\ufffd\\ufffd\",\"ok\"]}"},
    };
    for (const Case& c : cases) {
        std::string text = core::dump(value, c.style);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(core::is_valid_utf8(text));
        EXPECT_EQ(core::Json::parse(text), core::Json::parse(cases[0].text));
    }
    EXPECT_TRUE(core::is_valid_utf8(core::dump(value, core::JsonStyle::indented)));
}

// Paths whose names are not UTF-8: shown with U+FFFD, stored in a form that is valid UTF-8 and
// leads back to the very same bytes, while a UTF-8 path is stored exactly as it is.
TEST(CorePathText, StoredTextRoundTripsEveryPathAndDisplayTextIsValid) {
    struct Case {
        std::string path, stored, name;
    } cases[] = {
        {"/home/me/replays", "/home/me/replays", "replays"},
        {"/home/Дима/игра", "/home/Дима/игра", "игра"},
        {"/home/hom\xE9/caf\xE9.wotbreplay", "bytes:/home/hom%E9/caf%E9.wotbreplay", "caf\xEF\xBF\xBD.wotbreplay"},
        {"/tmp/100%\xFF", "bytes:/tmp/100%25%FF", "100%\xEF\xBF\xBD"},
        {"bytes:/x", "bytes:bytes:/x", "x"},                       // a path that looks stored is escaped
        {"/a\nb/c\x01", "/a\nb/c\x01", "c\x01"},                   // valid UTF-8: kept, JSON escapes it
        {"/\xC3/\xE2\x82", "bytes:/%C3/%E2%82", "\xEF\xBF\xBD"},   // truncated sequences
    };
    for (const Case& c : cases) {
        fs::path path = core::path_of_text(c.path);
        std::string stored = core::stored_path_text(path);
        EXPECT_EQ(stored, c.stored);
        EXPECT_TRUE(core::is_valid_utf8(stored));
        std::optional<fs::path> back = core::path_of_stored_text(stored);
        ASSERT_TRUE(back.has_value()) << stored;
        EXPECT_EQ(core::path_text(*back), c.path);
        EXPECT_EQ(core::display_name(path), c.name);
        EXPECT_TRUE(core::is_valid_utf8(core::display_text(path)));
        // Through a JSON store and back, as the settings keep it.
        core::Json kept = core::Json::parse(core::dump(core::Json::array({stored}), core::JsonStyle::spaced));
        EXPECT_TRUE(core::path_of_stored_text(kept[0].get<std::string>()) == path) << kept;
    }
    for (std::string broken : {"bytes:/x%E", "bytes:/x%G0", "bytes:%", "bytes:/%e9%"}) {
        EXPECT_FALSE(core::path_of_stored_text(broken).has_value()) << broken;
    }
    EXPECT_TRUE(core::path_of_stored_text("bytes:/ok%e9") == core::path_of_text("/ok\xE9"));  // either hex case
}

// Names in log lines: quoted, with every control character escaped, so no name splits a line.
TEST(CoreText, LogQuotingEscapesControlCharacters) {
    struct Case {
        std::string in, escaped, quoted;
    } cases[] = {
        {"plain.wotbreplay", "plain.wotbreplay", "'plain.wotbreplay'"},
        {"a\nINFO forged", "a\\nINFO forged", "'a\\nINFO forged'"},
        {"\r\t\x1b[2J\x7f", "\\r\\t\\x1b[2J\\x7f", "'\\r\\t\\x1b[2J\\x7f'"},
        {"it's C:\\x", "it's C:\\x", "'it\\'s C:\\\\x'"},
        {"caf\xE9", "caf\xEF\xBF\xBD", "'caf\xEF\xBF\xBD'"},
        {"\xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9 Ж", "\\x85 \\u2028 \\u2029 Ж", "'\\x85 \\u2028 \\u2029 Ж'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::escape_controls(c.in), c.escaped);
        EXPECT_EQ(core::quoted(c.in), c.quoted);
    }
    EXPECT_EQ(core::quoted_path(core::path_of_text("/tmp/x\ny")), "'/tmp/x\\ny'");
}

TEST(CoreText, Base64) {
    EXPECT_EQ(core::base64_encode(""), "");
    EXPECT_EQ(core::base64_encode("f"), "Zg==");
    EXPECT_EQ(core::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(core::base64_encode("foo"), "Zm9v");
    EXPECT_EQ(core::base64_encode(std::string("\xff\x00\x10", 3)), "/wAQ");
}

TEST(CoreText, Base64DecodeSkipsForeignCharactersAndRefusesBrokenGroups) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases = {
        {"", std::string()},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"/wAQ", std::string("\xff\x00\x10", 3)},
        {"Zm\n9v\r\n", "foo"},        // line breaks are skipped
        {"Z m-9*v", "foo"},              // so is every other character outside the alphabet
        {"Zg==Zm9v", "f"},               // the padding that completes a group ends the data
        {"Zg=", std::nullopt},           // padding short of the group
        {"Zg", std::nullopt},            // no padding at all
        {"Zm9vZ", std::nullopt},         // one character over a whole group
        {"=Zm9v", "foo"},                // padding where no group is open is skipped
        {"Zm9v\xC3\xA9", std::nullopt},  // a non-ASCII byte
        {"Zg==\xC3\xA9", std::nullopt},  // even after the data's end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::base64_decode(c.text), c.bytes) << c.text;
    }
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);
    EXPECT_EQ(core::base64_decode(core::base64_encode(all)), all);
}

TEST(CoreText, UrlQuoteForQueriesAndPathSegments) {
    EXPECT_EQ(core::url_quote("aZ09_.-~", true), "aZ09_.-~");
    EXPECT_EQ(core::url_quote("a b/c?d&e=f+g", true), "a+b%2Fc%3Fd%26e%3Df%2Bg");
    EXPECT_EQ(core::url_quote("a b/c", false), "a%20b%2Fc");
    EXPECT_EQ(core::url_quote("Ж", false), "%D0%96");
}

TEST(CorePlatform, RunProgramCollectsBothStreamsAndTheStatusWithoutAShell) {
    core::ProgramResult result = core::run_program(
        {"sh", "-c", "printf 'out:%s' \"$1\"; printf 'err' >&2; exit 7", "sh", "$HOME; `x` 'q'"}, std::chrono::seconds(20));
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.out, "out:$HOME; `x` 'q'");  // the argument arrives as one word, untouched
    EXPECT_EQ(result.err, "err");
    // Larger than a pipe's buffer on both streams at once: neither stream may block the other.
    core::ProgramResult big = core::run_program(
        {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, std::chrono::seconds(20));
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(big.out.size(), 300000u);
    EXPECT_EQ(big.err.size(), 300000u);
}

TEST(CorePlatform, RunProgramKillsWhatOutlivesItsLimitAndReportsWhatCannotStart) {
    test_support::TempDir dir;
    fs::path marker = dir / "child.pid";
    // The program leaves a child of its own behind; the whole group goes at the time-out.
    try {
        core::run_program({"sh", "-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", marker.string()},
                          std::chrono::milliseconds(1500));
        ADD_FAILURE() << "a hanging program returned";
    } catch (const core::ProgramError& failure) {
        EXPECT_EQ(std::string(failure.what()), "'sh' did not finish within 1500 ms and was killed");
    }
    std::string child = test_support::read_text(marker);
    while (!child.empty() && child.back() == '\n') child.pop_back();
    bool gone = test_support::eventually([&] {
        std::error_code ec;
        // Killed and reaped by init, or at least a zombie: no longer running.
        std::string stat = fs::exists("/proc/" + child + "/stat", ec) ? test_support::read_text("/proc/" + child + "/stat") : "";
        return stat.empty() || stat.find(") Z") != std::string::npos;
    });
    EXPECT_TRUE(gone) << "the program's own child survived";
    EXPECT_THROW(core::run_program({"korvane-no-such-tool"}, std::chrono::seconds(5)), core::ProgramError);
    EXPECT_THROW(core::start_detached({"korvane-no-such-tool"}), core::ProgramError);
}

TEST(CorePlatform, StartDetachedDoesNotWait) {
    test_support::TempDir dir;
    fs::path done = dir / "done";
    auto before = std::chrono::steady_clock::now();
    core::start_detached({"sh", "-c", "sleep 1; : > \"$1\"", "sh", done.string()});
    EXPECT_FALSE(fs::exists(done));  // it returned while the program still runs
    EXPECT_TRUE(test_support::eventually([&] { return fs::exists(done); }));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

// ---- one computation shared by callers that ask at once ----

// Callers that ask while a computation of their key is held at a gate: with the same key they
// take its answer, with another key they wait their turn and compute their own.
TEST(CoreSingleFlight, CallersOfOneKeyShareOneComputationAndOtherKeysWaitTheirTurn) {
    struct Case {
        const char* name;
        std::vector<std::string> late_keys;  // asked while the first "a" is held
        std::size_t computed;
        std::size_t joined;
    } cases[] = {
        {"same key", {"a", "a", "a", "a", "a", "a", "a"}, 1, 7},
        {"other keys", {"b", "c"}, 3, 0},
        {"mixed", {"a", "b", "a", "b", "c"}, 3, 3},
    };
    for (const Case& c : cases) {
        core::SingleFlight<std::string> flight;
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        std::atomic<int> running{0};
        std::atomic<int> most_running{0};
        std::atomic<int> runs{0};
        auto compute_for = [&](const std::string& key) {
            return [&, key] {
                int now = ++running;
                most_running = std::max(most_running.load(), now);
                ++runs;
                if (key == "a") {
                    open.wait();
                }
                --running;
                return "answer " + key;
            };
        };
        std::vector<std::pair<std::string, std::future<core::SingleFlight<std::string>::Answer>>> calls;
        calls.emplace_back("a", std::async(std::launch::async, [&] { return flight.run("a", compute_for("a")); }));
        ASSERT_TRUE(test_support::eventually([&] { return runs.load() == 1; })) << c.name;
        for (const std::string& key : c.late_keys) {
            calls.emplace_back(key,
                               std::async(std::launch::async, [&, key] { return flight.run(key, compute_for(key)); }));
        }
        ASSERT_TRUE(test_support::eventually([&] { return flight.callers() == c.late_keys.size() + 1; })) << c.name;
        EXPECT_EQ(runs.load(), 1) << c.name;  // nothing else starts while one computation runs
        gate.set_value();
        std::map<std::string, const std::string*> first_answer;
        for (auto& [key, call] : calls) {
            auto answer = call.get();
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(*answer, "answer " + key) << c.name;
            auto [at, fresh] = first_answer.emplace(key, answer.get());
            EXPECT_EQ(at->second, answer.get()) << c.name << ": callers of one key share one answer";
        }
        EXPECT_EQ(flight.computed(), c.computed) << c.name;
        EXPECT_EQ(static_cast<std::size_t>(runs.load()), c.computed) << c.name;
        EXPECT_EQ(flight.joined(), c.joined) << c.name;
        EXPECT_EQ(most_running.load(), 1) << c.name;
        EXPECT_EQ(flight.callers(), 0u) << c.name;
    }
}

TEST(CoreSingleFlight, NothingIsKeptAndAFailureReachesEveryoneWhoShared) {
    core::SingleFlight<int> flight;
    int runs = 0;
    EXPECT_EQ(*flight.run("k", [&] { return ++runs; }), 1);
    EXPECT_EQ(*flight.run("k", [&] { return ++runs; }), 2);  // a later call computes afresh

    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<bool> started{false};
    auto failing = [&]() -> int {
        started = true;
        open.wait();
        throw std::runtime_error("disk gone");
    };
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(
            std::async(std::launch::async, [&] { EXPECT_THROW(flight.run("k", failing), std::runtime_error); }));
    }
    ASSERT_TRUE(test_support::eventually([&] { return started.load() && flight.callers() == 4; }));
    gate.set_value();
    for (auto& call : calls) {
        call.get();
    }
    EXPECT_EQ(flight.computed(), 3u);
    EXPECT_EQ(flight.joined(), 3u);
    EXPECT_EQ(*flight.run("k", [&] { return ++runs; }), 3);  // the failure is not kept either
}

// take() moves the answer out for its only holder and copies it for a caller that shares it: a
// shared answer must reach every caller whole.
TEST(CoreSingleFlight, TakeMovesOnlyAnAnswerNobodyElseHolds) {
    core::SingleFlight<std::string> flight;
    const std::string big(1 << 20, 'x');
    core::SingleFlight<std::string>::Answer alone = flight.run("k", [&] { return big; });
    const char* const bytes = alone->data();
    std::string taken = core::SingleFlight<std::string>::take(std::move(alone));
    EXPECT_EQ(taken, big);
    EXPECT_EQ(taken.data(), bytes);  // the same buffer: moved, not copied

    core::SingleFlight<std::string>::Answer first = flight.run("k", [&] { return big; });
    core::SingleFlight<std::string>::Answer second = first;  // another caller's share
    std::string copy = core::SingleFlight<std::string>::take(first);
    EXPECT_EQ(copy, big);
    EXPECT_NE(copy.data(), second->data());
    EXPECT_EQ(*second, big);  // the other caller's answer is whole
}

}  // namespace
