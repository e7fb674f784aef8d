// The shared pieces the decoders and the services read with: the byte cursor, the pickle opcode
// table (checked against CPython's own description of the opcodes), the archive reader over
// archives written by CPython's zipfile, and the text helpers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "core/json.h"
#include "core/text.h"
#include "korvane_agent/formats/archive.h"
#include "korvane_agent/formats/pickle_opcodes.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace pickle = korvane_agent::pickle;
namespace archive = korvane_agent::archive;

namespace {

using core::Json;

// ---- the byte cursor ----

TEST(ByteCursor, ReadsLittleEndianNumbersInOrder) {
    // Twenty bytes: one for u8, two for u16, four for u32, eight for u64 (15 so far), one for
    // take, then four whose little-endian reading is the IEEE bit pattern 0x3fc00000, which is
    // 1.5.
    const std::string bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x00\x00\xc0\x3f", 20);
    core::ByteCursor cursor(bytes);
    EXPECT_EQ(cursor.u8(), 0x01);
    EXPECT_EQ(cursor.u16(), 0x0302);
    EXPECT_EQ(cursor.u32(), 0x07060504u);
    EXPECT_EQ(cursor.u64(), 0x0f0e0d0c0b0a0908ull);
    EXPECT_EQ(cursor.pos(), 15u);
    EXPECT_EQ(cursor.take(1), std::string_view("\x10", 1));
    EXPECT_EQ(cursor.f32(), 1.5);
    EXPECT_EQ(cursor.remaining(), 0u);
}

// Each case starts a cursor at an offset into three bytes and tries one read; a read that fits
// must report success, and one that does not must report failure and leave the position where it
// was.
TEST(ByteCursor, AReadThatDoesNotFitFailsWithoutMoving) {
    const std::string bytes("\xff\xff\xff", 3);
    struct Case {
        const char* read;
        std::size_t start;
        bool fits;
    } cases[] = {
        {"u8", 2, true},    {"u8", 3, false},    {"u16", 1, true},        {"u16", 2, false},
        {"u32", 0, false},  {"u64", 0, false},   {"f32", 0, false},       {"u8", 99, false},
        {"skip3", 0, true}, {"skip3", 1, false}, {"take_huge", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.read) + " at " + std::to_string(c.start));
        // Starting at 99 puts the cursor past the end from the outset, so that case only checks
        // that a failed read does not move it.
        core::ByteCursor cursor(bytes, c.start);
        // The position is taken from the cursor rather than from c.start, so the check holds
        // however the constructor treats an offset past the end.
        const std::size_t before = cursor.pos();
        const std::string read = c.read;
        bool got = false;
        if (read == "u8") {
            got = cursor.u8().has_value();
        } else if (read == "u16") {
            got = cursor.u16().has_value();
        } else if (read == "u32") {
            got = cursor.u32().has_value();
        } else if (read == "u64") {
            got = cursor.u64().has_value();
        } else if (read == "f32") {
            got = cursor.f32().has_value();
        } else if (read == "skip3") {
            // From offset 0 a skip of three lands exactly on the end and fits; from offset 1 only
            // two bytes remain and it fails.
            got = cursor.skip(3);
        } else {
            // A length near 2^64 must not wrap round the position.
            got = cursor.take(std::numeric_limits<uint64_t>::max() - 1).has_value();
        }
        EXPECT_EQ(got, c.fits);
        // Only the failing reads are held to an unchanged position; a read that fits is expected
        // to advance.
        if (!c.fits) {
            EXPECT_EQ(cursor.pos(), before);
        }
    }
}

// The free *_at readers take an offset instead of a cursor and answer 0 whenever the value would
// run past the end, rather than failing.
TEST(ByteCursor, ReadsAtAnOffsetGiveZeroPastTheEnd) {
    const std::string bytes("\x78\x56\x34\x12\x00\x00\x80\xbf", 8);
    EXPECT_EQ(core::u32_at(bytes, 0), 0x12345678u);
    EXPECT_EQ(core::u16_at(bytes, 2), 0x1234u);
    EXPECT_EQ(core::u8_at(bytes, 3), 0x12u);
    // Bytes 4 to 7 read little-endian give the bit pattern 0xbf800000, which is -1.0.
    EXPECT_EQ(core::f32_at(bytes, 4), -1.0);
    EXPECT_EQ(core::u64_at(bytes, 0), 0xbf80000012345678ull);
    // At offset 5 only three bytes remain, too few for four, so the answer is 0; likewise seven
    // bytes for u64 at offset 1 and none at all at offset 8.
    EXPECT_EQ(core::u32_at(bytes, 5), 0u);
    EXPECT_EQ(core::u64_at(bytes, 1), 0u);
    EXPECT_EQ(core::u8_at(bytes, 8), 0u);
    // An offset of SIZE_MAX plus the value's width would wrap round; the reader still answers 0.
    EXPECT_EQ(core::u32_at(bytes, std::numeric_limits<std::size_t>::max()), 0u);
}

// ---- the pickle opcode table ----

// Every byte's argument as CPython's pickletools describes it, one "code kind" line per opcode.
constexpr const char* PICKLETOOLS_ARGS = R"(
import pickletools as p
for op in p.opcodes:
    a = op.arg
    if op.name == "STOP":
        kind = "stop"
    elif a is None:
        kind = "none"
    elif a.name == "stringnl_noescape_pair":
        kind = "two_lines"
    elif a.n > 0:
        kind = "fixed%d" % a.n
    else:
        kind = {p.UP_TO_NEWLINE: "line", p.TAKEN_FROM_ARGUMENT1: "count1",
                p.TAKEN_FROM_ARGUMENT4: "count4_signed", p.TAKEN_FROM_ARGUMENT4U: "count4",
                p.TAKEN_FROM_ARGUMENT8U: "count8"}[a.n]
    print(ord(op.code.encode("latin-1")), kind)
)";

// Spells each opcode argument kind exactly as the Python program above prints it, so the two
// columns compare as plain strings; "unknown" is what every byte that is not an opcode should map
// to.
const char* arg_name(pickle::Arg arg) {
    switch (arg) {
        case pickle::Arg::unknown:
            return "unknown";
        case pickle::Arg::none:
            return "none";
        case pickle::Arg::stop:
            return "stop";
        case pickle::Arg::fixed1:
            return "fixed1";
        case pickle::Arg::fixed2:
            return "fixed2";
        case pickle::Arg::fixed4:
            return "fixed4";
        case pickle::Arg::fixed8:
            return "fixed8";
        case pickle::Arg::count1:
            return "count1";
        case pickle::Arg::count4:
            return "count4";
        case pickle::Arg::count4_signed:
            return "count4_signed";
        case pickle::Arg::count8:
            return "count8";
        case pickle::Arg::line:
            return "line";
        case pickle::Arg::two_lines:
            return "two_lines";
    }
    // Reached only for a value outside the listed enumerators, which then matches no expected kind
    // and fails the comparison.
    return "?";
}

// Runs python3 with the program above, builds the expected kind of every byte from its output and
// compares all 256 against the C++ table.
TEST(PickleOpcodes, TheTableAgreesWithCPythonForEveryByte) {
    test_support::RunResult result =
        test_support::run_shell("python3 -c " + test_support::shell_quote(PICKLETOOLS_ARGS));
    ASSERT_EQ(result.status, 0) << result.err;
    std::array<std::string, 256> expected;
    // Bytes the Python program never prints are not opcodes, so their expected kind is "unknown".
    expected.fill("unknown");
    std::istringstream lines(result.out);
    int code = 0;
    std::string kind;
    int opcodes = 0;
    // Each line of output is a decimal byte followed by a kind word; reading stops at the end of
    // the output or at the first line that does not parse.
    while (lines >> code >> kind) {
        ASSERT_GE(code, 0);
        ASSERT_LT(code, 256);
        expected[static_cast<std::size_t>(code)] = kind;
        ++opcodes;
    }
    // A lower bound on the number of opcodes read, so that an empty or cut-off Python output
    // cannot pass as a table full of "unknown".
    EXPECT_GE(opcodes, 68);  // protocols 0 to 5
    for (int op = 0; op < 256; ++op) {
        EXPECT_EQ(arg_name(pickle::arg_of(static_cast<unsigned char>(op))), expected[static_cast<std::size_t>(op)])
            << "opcode " << op;
    }
}

// ---- the archive reader ----

// Writes a ZIP archive with CPython's zipfile: `members` is a Python dict literal of name to bytes.
void python_zip(const fs::path& path, const std::string& members, const std::string& method = "ZIP_DEFLATED") {
    // The member map is pasted into the program as a Python expression, so callers write it in
    // Python syntax, for example b'x' * 200000 for a large member.
    std::string program =
        "import zipfile, sys\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile." +
        method + ") as z:\n    for name, data in (" + members + ").items():\n        z.writestr(name, data)\n";
    // The archive path reaches the program as sys.argv[1], shell-quoted like the program itself.
    test_support::RunResult result = test_support::run_shell("python3 -c " + test_support::shell_quote(program) + " " +
                                                             test_support::shell_quote(path.string()));
    ASSERT_EQ(result.status, 0) << result.err;
}

// Reads members of a deflated archive under byte caps: a cap equal to the declared size passes,
// and one byte less refuses the member before reading it.
TEST(Archive, FindsAndReadsMembers) {
    test_support::TempDir dir;
    const fs::path path = dir / "a.zip";
    // Three members: a short one, one of 200000 equal bytes that deflates to very little, and an
    // empty one.
    python_zip(path, "{'small': b'abc', 'big': b'x' * 200000, 'empty': b''}");
    archive::Archive zip = archive::Archive::open(path);
    ASSERT_TRUE(zip);
    EXPECT_FALSE(zip.locate("missing").has_value());

    struct Case {
        const char* name;
        uint64_t cap;
        archive::Archive::Reserve reserve;
        archive::MemberRead::Status status;
        std::size_t size;
    } cases[] = {
        {"small", 3, archive::Archive::Reserve::none, archive::MemberRead::Status::ok, 3},
        {"big", 200000, archive::Archive::Reserve::declared, archive::MemberRead::Status::ok, 200000},
        {"empty", 0, archive::Archive::Reserve::none, archive::MemberRead::Status::ok, 0},
        {"small", 2, archive::Archive::Reserve::none, archive::MemberRead::Status::declared_too_big, 0},
        {"big", 199999, archive::Archive::Reserve::declared, archive::MemberRead::Status::declared_too_big, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
        std::optional<uint64_t> index = zip.locate(c.name);
        ASSERT_TRUE(index.has_value());
        archive::MemberRead member = zip.read(*index, c.cap, c.reserve);
        EXPECT_EQ(member.status, c.status);
        EXPECT_EQ(member.content.size(), c.size);
        // A refused member carries its declared size, which must exceed the cap it broke, while
        // its content stays empty.
        if (c.status == archive::MemberRead::Status::declared_too_big) {
            EXPECT_GT(member.declared, c.cap);
        }
    }
    // Read with the reserve argument left at its default, the large member must come back whole.
    EXPECT_EQ(zip.read(*zip.locate("big"), 200000).content, std::string(200000, 'x'));

    // After the move the source archive tests false and the moved one still finds members.
    archive::Archive moved = std::move(zip);
    EXPECT_FALSE(zip);
    EXPECT_TRUE(moved.locate("small").has_value());
}

TEST(Archive, DamagedDataFailsWithLibzipsWording) {
    test_support::TempDir dir;
    const fs::path path = dir / "stored.zip";
    // Stored without compression, the member's bytes appear literally in the file, which is what
    // lets find() locate them below.
    python_zip(path, "{'m': b'0123456789abcdef'}", "ZIP_STORED");
    // Flip one stored byte: the checksum no longer matches when the member is read to its end.
    std::string bytes = test_support::read_text(path);
    std::size_t at = bytes.find("0123456789abcdef");
    ASSERT_NE(at, std::string::npos);
    // Overwrites the fourth of the sixteen stored bytes, so sizes and headers stay intact and only
    // the content is wrong.
    bytes[at + 3] = '#';
    {
        // Truncates and rewrites the whole file with the altered bytes; the inner block closes the
        // stream before the archive is opened.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    archive::Archive zip = archive::Archive::open(path);
    ASSERT_TRUE(zip);
    // A cap of 1000 lies well above the member's 16 bytes, so the failure comes from the content
    // and not from the cap.
    archive::MemberRead member = zip.read(*zip.locate("m"), 1000);
    EXPECT_EQ(member.status, archive::MemberRead::Status::failed);
    EXPECT_FALSE(member.error.empty());
    EXPECT_TRUE(member.content.empty());
}

// Only regular files open: a FIFO, a link to a device and a folder are refused as unreadable at
// once (a FIFO that blocked the opener would fail the wait below instead of hanging the run).
TEST(Archive, OpenFailuresTellAMissingFileFromADamagedOne) {
    // A regular file that exists but is not an archive is the one case expected not to be
    // unreadable; each path that is absent or is not a regular file must be.
    test_support::TempDir dir;
    test_support::write_text(dir / "not.zip", "this is not an archive");
    ASSERT_EQ(mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.zip");
    fs::create_directories(dir / "folder.zip");
    struct Case {
        fs::path path;
        bool unreadable;
    } cases[] = {{dir / "absent.zip", true},
                 {dir / "not.zip", false},
                 {dir / "fifo.zip", true},
                 {dir / "zero.zip", true},
                 {dir / "folder.zip", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        archive::OpenFailure failure;
        // The open runs on its own thread so that an opener blocked on the FIFO can be timed out
        // instead of stalling every later case.
        auto opening = std::async(std::launch::async, [&] { return archive::Archive::open(c.path, &failure); });
        if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the open waited";
            // Opening the FIFO for writing without blocking succeeds only while a reader holds its
            // other end, which a blocked opener does; that open then returns and the future can
            // complete.
            int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked opener end
            if (writer >= 0) {
                close(writer);
            }
        }
        // get() waits for the open to finish, including one released by the writer above.
        archive::Archive zip = opening.get();
        EXPECT_FALSE(zip);
        EXPECT_EQ(failure.unreadable_file, c.unreadable);
        // Every failure, whether unreadable or damaged, carries a nonzero code and a non-empty
        // reason, and the failed archive answers no lookups.
        EXPECT_NE(failure.code, 0);
        EXPECT_FALSE(failure.reason.empty());
        EXPECT_FALSE(zip.locate("anything").has_value());
    }
}

// ---- text helpers ----

TEST(SharedText, TrimTakesAsciiBlanksFromBothEnds) {
    // ASCII whitespace (space, tab, CR, LF, form feed, vertical tab) is removed from both ends
    // only; blanks between words and the UTF-8 no-break space stay.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},   {" \t\r\n\f\v", ""},        {"  a b  ", "a b"}, {"\nline\r\n", "line"},
        {"x", "x"}, {"\xc2\xa0x", "\xc2\xa0x"},  // a no-break space is not an ASCII blank
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::trim(c.in), c.out) << '"' << c.in << '"';
    }
}

// Lower-casing goes beyond ASCII to Cyrillic and Latin-1 letters, while a code point without case
// (the CJK sign) and a digit come back unchanged.
TEST(SharedText, LowerCaseOfCodePoints) {
    struct Case {
        uint32_t in;
        uint32_t out;
    } cases[] = {
        {'A', 'a'},
        {'z', 'z'},
        {'0', '0'},
        {0x0416, 0x0436} /* Ж */,
        {0x0401, 0x0451} /* Ё */,
        {0x00C9, 0x00E9} /* É */,
        {0x4E2D, 0x4E2D} /* 中 */,
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::to_lower_code_point(c.in), c.out) << std::hex << c.in;
    }
    EXPECT_TRUE(core::is_letter_or_digit(0x0416));
    EXPECT_TRUE(core::is_letter_or_digit('7'));
    EXPECT_FALSE(core::is_letter_or_digit('-'));
    // U+FFFD, the replacement character, counts as neither letter nor digit.
    EXPECT_FALSE(core::is_letter_or_digit(0xFFFD));
}

// text_of and python_text agree except on null and the booleans, which python_text spells as
// Python does; floats keep a ".0" when whole, and the largest uint64 prints in full.
TEST(SharedJson, ValuesAsText) {
    struct Case {
        Json value;
        const char* text;
        const char* python;
    } cases[] = {
        {Json("танк"), "танк", "танк"},
        {Json(nullptr), "null", "None"},
        {Json(true), "true", "True"},
        {Json(false), "false", "False"},
        {Json(12), "12", "12"},
        {Json(uint64_t{18446744073709551615ull}), "18446744073709551615", "18446744073709551615"},
        {Json(-3), "-3", "-3"},
        {Json(2.0), "2.0", "2.0"},
        {Json(0.1), "0.1", "0.1"},
        {Json::array({1, "a"}), "[1, \"a\"]", "[1, \"a\"]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::text_of(c.value), c.text);
        EXPECT_EQ(core::python_text(c.value), c.python);
    }
}

}  // namespace
