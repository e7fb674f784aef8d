// `korvane-agent --telemetry FILE` on the simulated battles: the timeline, the clutch count and
// the author's track, checked against what the simulator says happened.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/json.h"
#include "support/forge.h"

using core::Json;
using test_support::fixtures;
using test_support::run_agent;
using test_support::TempDir;

namespace {

Json truth_of(const std::string& name) {
    return Json::parse(test_support::read_text(fixtures() / (name + ".truth.json")));
}

TEST(TelemetryCommand, EverySimulatedBattleAgreesWithItsTruth) {
    for (const char* name : {"sim_clutch", "sim_plain", "sim_truncated", "sim_no_member", "sim_bad_magic"}) {
        SCOPED_TRACE(name);
        const Json truth = truth_of(name);
        const Json& expected = truth["expected"];
        auto result = run_agent({"--telemetry", (fixtures() / (std::string(name) + ".wotbreplay")).string()});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_EQ(result.out.rfind("{\n  \"timeline\": {\n    \"is_available\": ", 0), 0u) << result.out.substr(0, 80);
        const Json out = Json::parse(result.out);
        std::vector<std::string> keys;
        for (const auto& [key, value] : out.items()) {
            keys.push_back(key);
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"timeline", "clutch_1vn", "author_track"}));

        const Json& tl = out["timeline"];
        if (!expected["readable"].get<bool>()) {
            EXPECT_EQ(tl, (Json{{"is_available", false}}));
        } else {
            EXPECT_EQ(tl["is_available"], true);
            EXPECT_EQ(tl["duration"], expected["duration"]);
            EXPECT_EQ(tl["match_start"], expected["match_start"]);
            for (const Json& p : tl["players"]) {
                EXPECT_EQ(p["death_t"], expected["death_t"][std::to_string(p["eid"].get<int64_t>())]) << p["nickname"];
                EXPECT_EQ(p["is_author"], p["eid"] == truth["author"]["eid"]);
            }
            EXPECT_EQ(tl["players"].size(), truth["entities"].size());
            ASSERT_EQ(tl["damage"].size(), expected["damage_rows"].size());
            for (size_t i = 0; i < tl["damage"].size(); ++i) {
                const Json& want = expected["damage_rows"][i];
                const Json& got = tl["damage"][i];
                EXPECT_EQ(got[0], want[0]);
                EXPECT_EQ(got[1], std::to_string(want[1].get<int64_t>()));
                EXPECT_EQ(got[2], std::to_string(want[2].get<int64_t>()));
                EXPECT_EQ(got[3], want[3]);
            }
        }
        EXPECT_EQ(out["clutch_1vn"], expected["clutch_1vn"]);
        EXPECT_EQ(out["author_track"], expected["author_track"]["result"]);
        EXPECT_EQ(out["author_track"].is_object(), expected["author_track"]["available"].get<bool>());

        // The same text Python's json module writes from the same values, as --parse prints.
        TempDir dir;
        test_support::write_text(dir / "out.json", result.out);
        auto check = test_support::run_shell(
            "python3 -c \"import json,sys; s=open(sys.argv[1],encoding='utf-8').read(); "
            "sys.exit(0 if json.dumps(json.loads(s), indent=2, ensure_ascii=False) + '\\n' == s else 1)\" " +
            (dir / "out.json").string());
        EXPECT_EQ(check.status, 0) << check.err;
    }
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

// The whole output, byte for byte, as the program printed it while the timeline was still built
// as a JSON tree and dumped (length and SHA-256 of each of those outputs, kept here because the
// texts run to megabytes). The simulator is seeded, so the battles are the same on every run; a
// change to the simulator changes them, and the figures are then taken afresh from a build
// before the change under test.
TEST(TelemetryCommand, OutputStaysTheSameBytes) {
    struct Case {
        const char* name;
        size_t size;
        const char* sha256;
    } cases[] = {
        {"sim_clutch", 2421843, "0821dcbb63a1e4c4d0aa573fcb5dabe4ba1ba42dc49a6698a20a82de0ef0e564"},
        {"sim_plain", 2383019, "24dcb64f90771f5413518569e0af7d9b6c427a8e4e186a1076fa84af8772dcb6"},
        {"sim_truncated", 2421779, "2d5b09f476b15ae9e760cecd5fe24f0bc77bd7101ea7658200d406a9b4c89f5c"},
        {"sim_no_member", 96, "5c58afab01bba3920de64cf1911799f98cc6086330655ed37722c4330799e7f4"},
        {"sim_bad_magic", 96, "5c58afab01bba3920de64cf1911799f98cc6086330655ed37722c4330799e7f4"},
    };
    for (const Case& c : cases) {
        auto result = run_agent({"--telemetry", (fixtures() / (std::string(c.name) + ".wotbreplay")).string()});
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
        EXPECT_EQ(result.out.size(), c.size) << c.name;
        EXPECT_EQ(sha256_hex(result.out), c.sha256) << c.name;
    }
}

TEST(TelemetryCommand, FailuresPrintOnlyTheMessage) {
    TempDir dir;
    // The clutch battle's record with a packet stream whose setup block has a waiting-time key
    // that is not an account id.
    std::string program =
        "import pickle, struct, sys, zipfile\n"
        "src = zipfile.ZipFile(sys.argv[1]); out = zipfile.ZipFile(sys.argv[2], 'w')\n"
        "for n in src.namelist():\n"
        "    if n != 'data.wotreplay': out.writestr(n, src.read(n))\n"
        "setup = pickle.dumps({'playerWaitTimes': {'abc': 1.0}}, 2)\n"
        "out.writestr('data.wotreplay', struct.pack('<III', 0x12345678, 0, 0) + "
        "struct.pack('<IIf', len(setup), 0, 0.0) + setup)\n"
        "out.close()\n";
    auto made = test_support::run_shell("python3 -c " + test_support::shell_quote(program) + " " +
                                        (fixtures() / "sim_clutch.wotbreplay").string() + " " +
                                        (dir / "bad_wait.wotbreplay").string());
    ASSERT_EQ(made.status, 0) << made.err;
    auto bad_wait = run_agent({"--telemetry", (dir / "bad_wait.wotbreplay").string()});
    EXPECT_EQ(bad_wait.status, 1);
    EXPECT_EQ(bad_wait.out, "");
    EXPECT_EQ(bad_wait.err, "ключ времени ожидания не целое число: \"abc\"\n");

    // A battle record that cannot be decoded: the same message as --parse gives.
    for (const char* name : {"not_a_zip.wotbreplay", "unfinished.wotbreplay"}) {
        auto parse = run_agent({"--parse", (fixtures() / name).string()});
        auto result = run_agent({"--telemetry", (fixtures() / name).string()});
        EXPECT_EQ(result.status, 1) << name;
        EXPECT_EQ(result.out, "") << name;
        EXPECT_EQ(result.err, parse.err) << name;
        EXPECT_FALSE(result.err.empty()) << name;
    }
}

}  // namespace
