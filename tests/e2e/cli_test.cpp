// The built korvane-agent, run as a process.

#include <gtest/gtest.h>

#include "support/agent_home.h"
#include "support/forge.h"

using test_support::fixtures;
using test_support::run_agent;
using test_support::TempDir;

namespace {

// Each of the three fixtures (a replay archive, a replay whose name suggests it has no meta, and a
// battle-results file) must print a record that opens with the same arena id and then the battle
// with map 5, so the leading keys keep their order whichever decoder ran.
TEST(CommandLine, ParsePrintsTheRecordAsIndentedUtf8Json) {
    for (const char* name : {"battle.wotbreplay", "battle_nometa.tbreplay", "12345678901234567_full.dat"}) {
        auto result = run_agent({"--parse", (fixtures() / name).string()});
        ASSERT_EQ(result.status, 0) << name << ": " << result.err;
        EXPECT_EQ(result.err, "");
        // rfind with a start position of 0 can only match at offset 0, so this checks that the
        // output begins with exactly these bytes, two-space indentation included.
        EXPECT_EQ(result.out.rfind("{\n  \"arena_unique_id\": \"12345678901234567\",\n  \"battle\": {\n    \"map_id\": 5,", 0), 0u);
        EXPECT_NE(result.out.find("\"nickname\": \"Ёжик_в_тумане\""), std::string::npos);
        // Python's json module, an independent writer, must print the same text from the same
        // values: indentation, separators, unescaped UTF-8, key order and number forms.
        TempDir dir;
        // The output goes through a file rather than the shell command line; the appended '\n' in
        // the Python check stands for the newline the agent prints after the closing brace.
        test_support::write_text(dir / "out.json", result.out);
        auto check = test_support::run_shell(
            "python3 -c \"import json,sys; s=open(sys.argv[1],encoding='utf-8').read(); "
            "sys.exit(0 if json.dumps(json.loads(s), indent=2, ensure_ascii=False) + '\\n' == s else 1)\" " +
            (dir / "out.json").string());
        // A non-zero status from the script means the two texts differ; the script's stderr is
        // shown with the fixture name.
        EXPECT_EQ(check.status, 0) << name << check.err;
    }
    // Only the replay fixture is checked for the "replay" kind here; the battle-results kind is
    // checked in SuffixChoosesTheDecoder.
    auto replay = run_agent({"--parse", (fixtures() / "battle_nometa.tbreplay").string()});
    EXPECT_NE(replay.out.find("\"kind\": \"replay\""), std::string::npos);
}

// The whole process prints, byte for byte, the text recorded for every case.
TEST(CommandLine, ParsePrintsTheRecordedText) {
    // Each case pairs an input file with a file holding its expected output, and the comparison is
    // over the whole of standard output.
    for (const test_support::ParseCase& c : test_support::parse_cases()) {
        auto result = run_agent({"--parse", c.file.string()});
        ASSERT_EQ(result.status, 0) << c.file << ": " << result.err;
        EXPECT_EQ(result.err, "") << c.file;
        EXPECT_EQ(result.out, test_support::read_text(c.expected)) << c.file;
    }
}

TEST(CommandLine, SuffixChoosesTheDecoder) {
    TempDir dir;
    // A replay archive under another suffix is read as a battle-results file, and fails as one.
    std::filesystem::copy_file(fixtures() / "battle.wotbreplay", dir / "battle.WOTBREPLAY");
    auto result = run_agent({"--parse", (dir / "battle.WOTBREPLAY").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // A results file under a suffix the agent does not know still decodes. Any suffix other than
    // the replay one therefore leads to the battle-results decoder.
    std::filesystem::copy_file(fixtures() / "12345678901234567_full.dat", dir / "results.bin");
    result = run_agent({"--parse", (dir / "results.bin").string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("\"kind\": \"battle_results\""), std::string::npos);
}

// A failure must exit with 1, print nothing on standard output, and print on standard error
// exactly the message and one newline, with no log prefix.
TEST(CommandLine, ParseFailuresPrintOnlyTheMessage) {
    struct Case {
        std::string file, message;
    } cases[] = {
        {(fixtures() / "unfinished.wotbreplay").string(),
         "unfinished.wotbreplay: нет battle_results.dat (бой не завершён или файл битый)\n"},
        {(fixtures() / "pickle_cases" / "global_codecs_decode_p2.dat").string(), "запрещённый global _codecs.decode\n"},
        {"/nonexistent/x_full.dat", "[Errno 2] No such file or directory: '/nonexistent/x_full.dat'\n"},
    };
    for (const Case& c : cases) {
        auto result = run_agent({"--parse", c.file});
        EXPECT_EQ(result.status, 1) << c.file;
        EXPECT_EQ(result.out, "") << c.file;
        EXPECT_EQ(result.err, c.message);
    }
    // The not-a-ZIP message ends with a reason from the archive reader, so only its fixed prefix
    // is compared.
    auto not_zip = run_agent({"--parse", (fixtures() / "not_a_zip.wotbreplay").string()});
    EXPECT_EQ(not_zip.status, 1);
    EXPECT_EQ(not_zip.err.rfind("not_a_zip.wotbreplay: не ZIP (", 0), 0u) << not_zip.err;
}

TEST(CommandLine, UsageAndExitStatuses) {
    auto help = run_agent({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"показать найденные папки клиента и выйти", "разобрать один файл и вывести JSON",
                             "один проход вместо цикла", "не поднимать веб-интерфейс",
                             "порт веб-интерфейса (по умолчанию 8420)", "не отправлять на бэкенд", "--config",
                             "--verbose", "korvane-agent"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    // Status 2 marks usage errors: an unknown flag, a non-numeric port, and --parse with no file.
    // Each must leave standard output empty and name the program on standard error.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--bogus"}, {"--ui-port", "abc"}, {"--parse"}}) {
        auto result = run_agent(bad);
        EXPECT_EQ(result.status, 2) << bad[0];
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("korvane-agent"), std::string::npos);
    }
}

TEST(CommandLine, InvalidConfigurationEndsWithItsMessage) {
    test_support::AgentHome home;
    test_support::write_text(home.config(), "ui_port = [");
    auto result = home.run({"--once"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("config.toml:1:"), std::string::npos) << result.err;
}

}  // namespace

namespace {

// Log records on standard error: "HH:MM:SS LEVEL   message", the level padded to seven.
TEST(CommandLine, LogLinesOnStandardError) {
    test_support::AgentHome home;
    auto result = home.run({"--once"});
    std::string first_line = result.err.substr(0, result.err.find('\n'));
    // The shortest valid line is 18 characters: "HH:MM:SS" and a space (9), the padded level (8),
    // and at least one character of message.
    ASSERT_GE(first_line.size(), 18u) << result.err;
    // Positions 0-1, 3-4 and 6-7 are the hour, minute and second digits; 2 and 5 are the colons.
    for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first_line[i]))) << first_line;
    }
    EXPECT_EQ(first_line[2], ':');
    EXPECT_EQ(first_line[5], ':');
    // The level starts after the space at index 8 and takes 8 characters: the padded name plus the
    // separating space.
    std::string level = first_line.substr(9, 8);
    EXPECT_TRUE(level == "INFO    " || level == "WARNING " || level == "ERROR   " || level == "DEBUG   ") << first_line;
}

}  // namespace
