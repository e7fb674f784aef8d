// Whole-file writes racing each other on one file, as two requests for one missing picture do.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "support/forge.h"

namespace fs = std::filesystem;

TEST(WriteFileAtomic, RacingWritersNeverPublishAMixOrAPartOfTheirContents) {
    test_support::TempDir dir;
    const fs::path file = dir / "sub" / "42_preview.png";
    // Contents of different lengths, so a truncated or interleaved file shows.
    std::vector<std::string> contents;
    for (int i = 0; i < 4; ++i) {
        // Four contents of 200000, 250000, 300000 and 350000 bytes, each one repeated letter.
        contents.push_back(std::string(200000 + i * 50000, static_cast<char>('a' + i)));
    }
    const std::set<std::string> whole(contents.begin(), contents.end());
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> failed_writes{0};

    // The reader polls until every writer has finished; a read that is none of the four whole
    // contents counts as bad.
    std::thread reader([&] {
        while (!done) {
            try {
                std::string seen = core::read_file(file);
                if (whole.count(seen) == 0) {
                    ++bad;
                }
            } catch (const core::IoError&) {
                // Not written yet.
            }
        }
    });
    std::vector<std::thread> writers;
    for (const std::string& content : contents) {
        // Each writer copies its content into the lambda and writes it 30 times.
        writers.emplace_back([&, content] {
            for (int round = 0; round < 30; ++round) {
                try {
                    core::write_file_atomic(file, content);
                } catch (const core::IoError&) {
                    ++failed_writes;
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // done is set only after every writer has joined, so the reader keeps watching through the
    // last write.
    done = true;
    reader.join();

    EXPECT_EQ(bad.load(), 0);
    // Nothing creates sub before the writers run, so no write may fail on the missing parent
    // either.
    EXPECT_EQ(failed_writes.load(), 0);
    EXPECT_EQ(whole.count(core::read_file(file)), 1u);
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "sub")) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}
