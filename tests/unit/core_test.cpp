#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <random>
#include <limits>

#include <chrono>
#include <thread>

#include "core/fs.h"
#include "core/host.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/platform.h"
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

}  // namespace
