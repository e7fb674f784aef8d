/*
 * Checks the file sink of core::log from outside. Each test points the sink at a file in a fresh
 * temporary folder, writes through Logger, then reads the file back as lines and matches them
 * against the expected layout. The helpers split a file into lines and build the name of the n-th
 * rotated copy. The fixture closes the sink after every test, so the next setup_file starts from
 * no sink. The cases cover the record format, the trace line of an exception, appending to an
 * existing file, and size-based rotation with three kept copies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/forge.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so no newline translation changes the bytes compared. getline drops each
// '\n', so a trailing newline adds no empty line, and a file that cannot be opened yields an empty
// vector because the first getline already fails.
std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Appends to the whole file name instead of replacing the extension, so agent.log with index 1
// gives agent.log.1.
fs::path copy_of(const fs::path& file, int index) {
    fs::path name = file;
    name += "." + std::to_string(index);
    return name;
}

// Every test leaves the process without a sink, as it found it.
class LogFile : public testing::Test {
protected:
    // TearDown runs before the fixture's members are destroyed, so the sink is closed while dir
    // still exists.
    void TearDown() override { core::log::close_sink(); }

    test_support::TempDir dir;
    // Depends on dir, which is declared first and so is constructed first.
    fs::path file = dir / "agent.log";
};

TEST_F(LogFile, EachRecordIsOneLineWithTimeLevelLoggerNameAndMessage) {
    struct Case {
        const char* logger;
        core::log::Level level;
        const char* message;
        const char* level_text;  // as it stands in the line, padded to 7
    };
    const std::vector<Case> cases = {
        {"korvane-agent", core::log::Level::info, "старт, версия 1.2.3, платформа linux", "INFO   "},
        {"korvane-agent.tray", core::log::Level::warning, "нет значка: ×", "WARNING"},
        {"korvane-agent.scan", core::log::Level::error, "сбой итерации, продолжаю", "ERROR  "},
    };
    // The threshold is info, so the debug record written below must be dropped; that is why the
    // line count has to equal the number of cases.
    core::log::setup_file(file, core::log::Level::info);
    for (const Case& c : cases) {
        core::log::Logger(c.logger).write(c.level, c.message);
    }
    // Below the threshold: nothing.
    core::log::Logger("korvane-agent").debug("не должно попасть в файл");

    // Groups 1 to 7 are date, time and milliseconds, group 8 is the level padded to seven
    // characters, group 9 is the logger name with no spaces, and group 10 is the rest as the
    // message. regex_match demands that the whole line fits.
    const std::regex line_format(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3}) (.{7}) (\S+) (.*)$)");
    std::vector<std::string> lines = lines_of(file);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(lines[i], parts, line_format)) << lines[i];
        EXPECT_EQ(parts[8].str(), cases[i].level_text) << lines[i];
        EXPECT_EQ(parts[9].str(), cases[i].logger) << lines[i];
        EXPECT_EQ(parts[10].str(), cases[i].message) << lines[i];
        // A month of at most 12 and an hour of at most 23 catch date and time fields written in
        // the wrong places.
        EXPECT_LE(std::stoi(parts[2].str()), 12);
        EXPECT_LE(std::stoi(parts[4].str()), 23);
    }
}

TEST_F(LogFile, AFailureWritesItsTraceOnTheNextLine) {
    core::log::setup_file(file, core::log::Level::info);
    core::log::Logger("korvane-agent").exception("сбой итерации, продолжаю", std::runtime_error("disk full"));
    std::vector<std::string> lines = lines_of(file);
    // An exception gives two lines: the ERROR record and a line of its what() text after
    // "Traceback: ".
    ASSERT_EQ(lines.size(), 2u);
    // Three spaces follow ERROR: two pad it to seven characters and one separates the logger name.
    EXPECT_NE(lines[0].find(" ERROR   korvane-agent сбой итерации, продолжаю"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Traceback: disk full");
}

TEST_F(LogFile, AnExistingFileIsAppendedToAndCountsTowardsTheLimit) {
    // Just short of the limit: the first record of the new run no longer fits.
    const std::string earlier(core::log::LOG_FILE_MAX_BYTES - 10, 'x');
    // With LOG_FILE_MAX_BYTES - 10 bytes already there, only 10 bytes remain, fewer than any
    // timestamped line. The first write therefore rotates: the old content moves unchanged to .1
    // and the live file holds just the new record.
    test_support::write_text(file, earlier);
    core::log::setup_file(file, core::log::Level::info);
    core::log::Logger("korvane-agent").info("первая запись");

    EXPECT_EQ(test_support::read_text(copy_of(file, 1)), earlier);
    std::vector<std::string> lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("первая запись"), std::string::npos);

    // A small earlier file is kept and written after.
    core::log::close_sink();
    // After closing, the one-line file is far below the limit, so setup_file appends to it. No
    // further rotation happens, which the missing .2 confirms.
    core::log::setup_file(file, core::log::Level::info);
    core::log::Logger("korvane-agent").info("вторая запись");
    lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("вторая запись"), std::string::npos);
    EXPECT_FALSE(fs::exists(copy_of(file, 2)));
}

TEST_F(LogFile, RotatesBeforeARecordThatWouldPassTheLimitAndKeepsThreeOlderCopies) {
    core::log::setup_file(file, core::log::Level::info);
    const core::log::Logger logger("korvane-agent");
    // About 5 MB of numbered records: five rotations, so the oldest copies must have been dropped.
    const std::string filler(990, 'a');
    const int records = 5000;
    for (int i = 0; i < records; ++i) {
        logger.info("запись " + std::to_string(i) + " " + filler);
    }

    EXPECT_FALSE(fs::exists(copy_of(file, 4)));
    std::vector<fs::path> newest_first = {file, copy_of(file, 1), copy_of(file, 2), copy_of(file, 3)};
    const std::regex numbered(R"( запись (\d+) )");
    int expected_next = -1;  // the number the file read before (a newer one) starts with
    for (std::size_t f = 0; f < newest_first.size(); ++f) {
        ASSERT_TRUE(fs::exists(newest_first[f])) << newest_first[f];
        // The live file and every copy stay at or below the limit, so rotation happens before a
        // write, never after it.
        const std::uintmax_t size = fs::file_size(newest_first[f]);
        EXPECT_LE(size, core::log::LOG_FILE_MAX_BYTES) << newest_first[f];
        std::vector<std::string> lines = lines_of(newest_first[f]);
        ASSERT_FALSE(lines.empty());
        std::vector<int> numbers;
        for (const std::string& line : lines) {
            std::smatch found;
            ASSERT_TRUE(std::regex_search(line, found, numbered)) << line;
            numbers.push_back(std::stoi(found[1].str()));
        }
        // Each file holds consecutive records, and an older copy ends right before the newer one.
        for (std::size_t i = 1; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
        }
        if (f == 0) {
            EXPECT_EQ(numbers.back(), records - 1);
        } else {
            EXPECT_EQ(numbers.back() + 1, expected_next) << newest_first[f];
            // It was rotated only because the record that opens the newer file would not fit.
            const std::uintmax_t next_record = lines_of(newest_first[f - 1]).front().size() + 1;
            EXPECT_GT(size + next_record, core::log::LOG_FILE_MAX_BYTES) << newest_first[f];
        }
        // Kept for the next, older copy, whose last record must be one less than this file's
        // first.
        expected_next = numbers.front();
    }
}

}  // namespace
