/*
 * Exercises core::http::perform against a local BackendDouble over plain and TLS connections,
 * checking what is sent, what comes back and which exception kind each failure raises. Requests
 * are built with a method, URL and time-out, then adjusted through fields such as headers, body,
 * follow_redirects, max_response_bytes and on_body before perform() runs them. The double records
 * every request it receives, so tests compare the recorded method, target, headers and body, and
 * count requests to show when nothing was sent. Trust tests load CA bundles with load_trust, or
 * use ScopedBundle to swap the bundle chosen from the environment and call reload_trust, which
 * current_trust() then reports.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_double.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace http = core::http;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::BackendDouble;
using test_support::RefusingPort;
using test_support::TempDir;
using test_support::TestAuthority;
using test_support::trusted_authority;
using test_support::write_text;

namespace {

enum class Scheme { http, https };

// HTTPS doubles carry a certificate from the test authority, which current_trust() holds by
// default in these tests; plain doubles need none.
std::unique_ptr<BackendDouble> make_double(Scheme scheme) {
    if (scheme == Scheme::https) {
        return std::make_unique<BackendDouble>(trusted_authority());
    }
    return std::make_unique<BackendDouble>();
}

// Every helper request allows ten seconds; tests that need another time-out build their Request
// themselves.
http::Request get(const std::string& url) { return http::Request(http::Method::get, url, 10s); }

// Points KORVANE_CA_BUNDLE elsewhere (or nowhere) for one test, and puts back the test authority.
class ScopedBundle {
public:
    explicit ScopedBundle(const std::optional<std::string>& value) {
        trusted_authority();  // so that what is restored afterwards is the test authority
        if (value) {
            ::setenv("KORVANE_CA_BUNDLE", value->c_str(), 1);
        } else {
            ::unsetenv("KORVANE_CA_BUNDLE");
        }
        // Setting or unsetting the variable has no effect until reload_trust() reads it again, so
        // the constructor and the destructor both call it.
        http::reload_trust();
    }
    // The destructor always puts back the test authority's certificate, whatever the variable held
    // before the scope began.
    ~ScopedBundle() {
        ::setenv("KORVANE_CA_BUNDLE", trusted_authority().cert().c_str(), 1);
        http::reload_trust();
    }
};

// Which kind of failure perform() raised, from the most specific kind down.
std::string failure_kind(const http::Request& request) {
    // Handlers are tried in order, so a kind that derives from one listed later is still named by
    // its own handler. An exception not derived from http::Error passes out of this helper.
    try {
        http::perform(request);
    } catch (const http::ReadTimeout&) {
        return "ReadTimeout";
    } catch (const http::NetworkError&) {
        return "NetworkError";
    } catch (const http::ResponseTooLarge&) {
        return "ResponseTooLarge";
    } catch (const http::InvalidUrl&) {
        return "InvalidUrl";
    } catch (const http::Error&) {
        return "Error";
    }
    // Reached only when perform() returned without throwing.
    return "none";
}

class HttpExchange : public testing::TestWithParam<Scheme> {};

// Each TEST_P runs twice, named Http and Https, against a double built by make_double.
INSTANTIATE_TEST_SUITE_P(Schemes, HttpExchange, testing::Values(Scheme::http, Scheme::https),
                         [](const auto& info) { return info.param == Scheme::http ? "Http" : "Https"; });

}  // namespace

TEST_P(HttpExchange, PostSendsMethodTargetHeadersAndBodyAsGivenAndReturnsTheAnswer) {
    auto backend = make_double(GetParam());
    // The empty X-Empty header checks that a header with no value is delivered and reads back as
    // "" rather than as absent.
    backend->script({Answer(201, "создано").with_header("X-Answer", "yes").with_header("X-Empty", "")});
    http::Request request(http::Method::post, backend->url("/api/echo?x=1&y=%D0%B6"), 10s);
    request.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"X-Korvane-Case", "one"}};
    request.body = "{\"map\": \"Мельница\", \"bytes\": \"\\u0000\"}";

    http::Response response = http::perform(request);

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "создано");
    // Lookups ignore case: the double sent X-Answer, and both the lower-case and upper-case
    // spellings find it.
    EXPECT_EQ(response.header("x-answer"), "yes");
    EXPECT_EQ(response.header("X-ANSWER"), "yes");
    EXPECT_EQ(response.header("x-empty"), "");
    EXPECT_EQ(response.header("x-missing"), std::nullopt);
    auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/echo?x=1&y=%D0%B6");
    EXPECT_EQ(requests[0].body, request.body);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(requests[0].header("X-Korvane-Case"), "one");
    // Content-Length is the body's size in bytes, not in characters, because the body holds
    // multi-byte UTF-8 text. The expected name list below is lower-case and alphabetical; accept
    // and host are the only entries the request did not set itself.
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(request.body.size()));
    // Nothing of the transport's own beyond these: no "Expect: 100-continue", no User-Agent.
    EXPECT_EQ(requests[0].header_names(),
              (std::vector<std::string>{"accept", "content-length", "content-type", "host", "x-korvane-case"}));
}

TEST_P(HttpExchange, GetAndHeadSendNoBody) {
    auto backend = make_double(GetParam());
    // Without a script the double answers 200 with the method and target as its body, which shows
    // what was actually requested.
    http::Response got = http::perform(get(backend->url("/tanks?region=eu")));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "GET /tanks?region=eu");

    http::Response head = http::perform(http::Request(http::Method::head, backend->url("/tanks"), 10s));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // A HEAD answer declares the length its GET would have had (11 bytes for "HEAD /tanks"), yet
    // perform() returns an empty body.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string("HEAD /tanks").size()));

    auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "HEAD");
    for (const auto& recorded : requests) {
        EXPECT_EQ(recorded.body, "");
        // Neither method sends a body or a Content-Length header.
        EXPECT_EQ(recorded.header("Content-Length"), std::nullopt);
    }
}

TEST_P(HttpExchange, EveryStatusIsAnAnswerNotAFailure) {
    auto backend = make_double(GetParam());
    // Redirect, client-error and server-error codes, including the unusual 599, all come back as a
    // Response with their own status.
    const std::vector<int> statuses = {200, 204, 302, 400, 404, 429, 500, 503, 599};
    for (int status : statuses) {
        // A 204 carries no body, so its answer is scripted empty.
        backend->script({Answer(status, status == 204 ? "" : "body of " + std::to_string(status))});
        http::Response response = http::perform(get(backend->url("/status")));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, status == 204 ? "" : "body of " + std::to_string(status));
    }
}

TEST_P(HttpExchange, LargeAnswersArriveWholeWithAndWithoutALength) {
    auto backend = make_double(GetParam());
    std::string body;
    // Numbers joined by commas until the body reaches at least 3 * 1024 * 1024 = 3145728 bytes.
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) {
        body += std::to_string(i) + ",";
    }
    // The body is sent once with a declared length and once chunked, where only the last chunk
    // marks its end.
    for (bool chunked : {false, true}) {
        backend->script({Answer(200, body).in_chunks(chunked)});
        http::Response response = http::perform(get(backend->url("/big")));
        EXPECT_EQ(response.body.size(), body.size()) << "chunked " << chunked;
        // EXPECT_TRUE on an equality keeps the multi-megabyte body out of the failure message,
        // which EXPECT_EQ would print.
        EXPECT_TRUE(response.body == body) << "chunked " << chunked;
    }
}

TEST(HttpRedirects, AreReturnedAsTheyAreUnlessTheRequestFollowsThem) {
    BackendDouble backend;
    // Without follow_redirects a 302 is the answer itself: its status, body and Location come
    // back, and only one request is made.
    backend.script({Answer(302, "moved").with_header("Location", "/final?from=1")});
    http::Response kept = http::perform(get(backend.url("/start")));
    EXPECT_EQ(kept.status, 302);
    EXPECT_EQ(kept.body, "moved");
    EXPECT_EQ(kept.header("Location"), "/final?from=1");
    EXPECT_EQ(backend.requests().size(), 1u);

    backend.script({Answer(302).with_header("Location", "/final?from=2").with_header("X-Hop", "first")});
    http::Request follow = get(backend.url("/start"));
    // When redirects are followed, the client asks for /final?from=2 itself, and the double's
    // default answer for that target is the 200 with "GET /final?from=2".
    follow.follow_redirects = true;
    http::Response followed = http::perform(follow);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "GET /final?from=2");
    EXPECT_EQ(followed.header("X-Hop"), std::nullopt);  // the headers are the final answer's only
    auto requests = backend.requests();
    // The count includes the request from the first part, so the third recorded request is the
    // followed hop.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/final?from=2");
}

TEST(HttpRedirects, AnEndlessChainFailsAfterTheLimit) {
    BackendDouble backend;
    // MAX_REDIRECTS + 1 scripted 307s all point to the same target. With a limit of 5, for
    // instance, the first request plus 5 followed hops make 6 requests, and the sixth answer is
    // still a redirect, so perform() fails instead of following again.
    std::vector<Answer> loop(http::MAX_REDIRECTS + 1, Answer(307).with_header("Location", "/again"));
    backend.script(loop);
    http::Request request = get(backend.url("/again"));
    request.follow_redirects = true;
    // The failure is a plain Error; failure_kind would have named any narrower kind it matched.
    EXPECT_EQ(failure_kind(request), "Error");
    EXPECT_EQ(backend.requests().size(), static_cast<std::size_t>(http::MAX_REDIRECTS + 1));
}

TEST(HttpLimits, AnAnswerLargerThanTheLimitFailsWhetherItsLengthIsDeclaredOrNot) {
    BackendDouble backend;
    const std::string body(5000, 'x');
    struct Case {
        bool chunked;
        std::size_t limit;
        std::string expected;
    };
    // A limit equal to the body's 5000 bytes passes, and one byte less fails. A limit of 0 is
    // enforced as zero bytes, not read as no limit, and a limit of 1 catches a chunked body on its
    // first bytes.
    const std::vector<Case> cases = {
        {false, 5000, "none"}, {false, 4999, "ResponseTooLarge"}, {false, 0, "ResponseTooLarge"},
        {true, 5000, "none"},  {true, 4999, "ResponseTooLarge"},  {true, 1, "ResponseTooLarge"},
    };
    for (const Case& c : cases) {
        backend.script({Answer(200, body).in_chunks(c.chunked)});
        http::Request request = get(backend.url("/big"));
        request.max_response_bytes = c.limit;
        EXPECT_EQ(failure_kind(request), c.expected) << "chunked " << c.chunked << " limit " << c.limit;
    }
}

TEST(HttpFailures, EachKindOfFailureIsReportedAsItsOwnKind) {
    BackendDouble slow;
    // The held answer never comes, so the 300 ms time-out on the POST decides the outcome.
    slow.script({Answer(200).held()});
    // A connection to this port is refused, which must come out as a NetworkError.
    RefusingPort refusing;
    struct Case {
        std::string name;
        http::Request request;
        std::string expected;
    };
    http::Request slow_request(http::Method::post, slow.url("/slow"), 300ms);
    slow_request.body = "{}";
    const std::vector<Case> cases = {
        {"refused", get(refusing.url("/")), "NetworkError"},
        {"answer later than the time-out", slow_request, "ReadTimeout"},
        {"not http", get("ftp://127.0.0.1/file"), "InvalidUrl"},
        {"no scheme at all", get("::not a url::"), "InvalidUrl"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_kind(c.request), c.expected) << c.name;
    }
}

TEST(HttpFailures, TheDescriptionIsTheTransportsOwnText) {
    RefusingPort refusing;
    try {
        http::perform(get(refusing.url("/")));
        FAIL() << "a refused connection answered";
    } catch (const http::NetworkError& failure) {
        EXPECT_NE(std::string(failure.what()).find("127.0.0.1"), std::string::npos) << failure.what();
    }
}

TEST(HttpRequests, WithoutATimeOutOrWithABrokenHeaderAreNotSent) {
    BackendDouble backend;
    // The cases are built in a lambda so that the vector can be const.
    const std::vector<std::pair<std::string, http::Request>> cases = [&] {
        std::vector<std::pair<std::string, http::Request>> out;
        // A time-out of zero or below is refused outright; it is not read as "no limit".
        out.emplace_back("zero time-out", http::Request(http::Method::get, backend.url("/"), 0ms));
        out.emplace_back("negative time-out", http::Request(http::Method::get, backend.url("/"), -5ms));
        // A CR or LF in a value would start a new header line, and an empty name or one that
        // contains a colon cannot be written as a name. perform() must throw std::invalid_argument
        // for each of these.
        for (auto header : std::vector<std::pair<std::string, std::string>>{
                 {"X-Smuggle", "a\r\nX-Other: b"}, {"X-Smuggle", "a\nb"}, {"Bad:Name", "v"}, {"", "v"}}) {
            http::Request request = get(backend.url("/"));
            request.headers.push_back(header);
            out.emplace_back("header " + header.first, request);
        }
        return out;
    }();
    for (const auto& [name, request] : cases) {
        EXPECT_THROW(http::perform(request), std::invalid_argument) << name;
    }
    // Nothing reached the double, so these checks run before any connection is made.
    EXPECT_TRUE(backend.requests().empty());
}

TEST(HttpTls, AServerOfTheTrustedAuthorityIsAnswered) {
    BackendDouble backend(trusted_authority());
    // The trust in use is the test authority's bundle, which ScopedBundle restores after any
    // change.
    EXPECT_EQ(http::current_trust()->bundle, trusted_authority().cert());
    EXPECT_EQ(http::perform(get(backend.url("/ok"))).body, "GET /ok");
    std::string by_name = backend.url("/named");
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    EXPECT_EQ(http::perform(get(by_name)).body, "GET /named");
}

TEST(HttpTls, AnUntrustedCertificateOrAnotherHostsNameFailsBeforeAnythingIsSent) {
    // This authority is not in the trusted bundle, so the client rejects every certificate it
    // signs.
    TestAuthority stranger("korvane stranger authority");
    BackendDouble untrusted(stranger);
    // These certificates are signed by the trusted authority but list only another host, or only
    // localhost, so a connection by IP address does not match.
    BackendDouble wrong_name(trusted_authority(), "DNS:elsewhere.test");
    BackendDouble localhost_only(trusted_authority(), "DNS:localhost");

    EXPECT_EQ(failure_kind(get(untrusted.url("/"))), "NetworkError");
    EXPECT_EQ(failure_kind(get(wrong_name.url("/"))), "NetworkError");
    EXPECT_EQ(failure_kind(get(localhost_only.url("/"))), "NetworkError");  // the address is not in its names
    // The handshake fails before the request is written, so none of the doubles records anything.
    EXPECT_TRUE(untrusted.requests().empty());
    EXPECT_TRUE(wrong_name.requests().empty());
    EXPECT_TRUE(localhost_only.requests().empty());

    std::string by_name = localhost_only.url("/named");
    by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
    // The same localhost-only server is accepted when it is reached under the name its certificate
    // carries.
    EXPECT_EQ(http::perform(get(by_name)).body, "GET /named");
}

TEST(HttpTrust, TheBundleIsChosenAndCheckedBeforeItIsUsed) {
    TempDir dir;
    const std::string valid = test_support::read_text(trusted_authority().cert());
    write_text(dir / "valid.pem", valid);
    write_text(dir / "garbage.pem", "these are not the certificates you are looking for\n");
    // A valid bundle followed by one block that does not parse. The cases below expect the whole
    // file to be rejected rather than its good part kept.
    write_text(dir / "broken.pem",
               valid + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    write_text(dir / "empty.pem", "");
    write_text(dir / "beside" / "ca-bundle.pem", valid);
    fs::create_directories(dir / "nothing-beside");

    struct Case {
        std::string name;
        std::optional<std::string> configured;
        fs::path program_dir;
        fs::path expected;  // empty: the system's store
    };
    // The cases show this order of choice. A configured path that loads wins. A configured path
    // that is missing, not PEM, broken, empty or a folder falls back to the system store, without
    // trying the file beside the program. An unset or empty variable uses ca-bundle.pem beside the
    // program, or the system store when that file is not there.
    const std::vector<Case> cases = {
        {"configured", (dir / "valid.pem").string(), dir / "nothing-beside", dir / "valid.pem"},
        {"configured wins over the file beside", (dir / "valid.pem").string(), dir / "beside", dir / "valid.pem"},
        {"configured but missing", (dir / "missing.pem").string(), dir / "beside", ""},
        {"configured but not PEM", (dir / "garbage.pem").string(), dir / "beside", ""},
        {"configured with a broken block", (dir / "broken.pem").string(), dir / "beside", ""},
        {"configured but empty", (dir / "empty.pem").string(), dir / "beside", ""},
        {"configured as a folder", dir.path().string(), dir / "beside", ""},
        {"not configured", std::nullopt, dir / "beside", dir / "beside" / "ca-bundle.pem"},
        {"configured as empty text", "", dir / "beside", dir / "beside" / "ca-bundle.pem"},
        {"nothing anywhere", std::nullopt, dir / "nothing-beside", ""},
    };
    for (const Case& c : cases) {
        http::Trust trust = http::load_trust(c.configured, c.program_dir);
        EXPECT_EQ(trust.bundle, c.expected) << c.name;
        // An empty bundle path means the system store, with no PEM text and a non-empty problem;
        // otherwise the PEM is the valid file's exact text and problem is empty.
        if (c.expected.empty()) {
            EXPECT_TRUE(trust.pem.empty()) << c.name;
            EXPECT_FALSE(trust.problem.empty()) << c.name;
        } else {
            EXPECT_EQ(trust.pem, valid) << c.name;
            EXPECT_EQ(trust.problem, "") << c.name;
        }
    }
}

TEST(HttpTrust, WithoutTheVariableTheBundleBesideTheProgramIsUsed) {
    // With the variable unset and trust reloaded, the process uses the bundle beside its program.
    ScopedBundle unset(std::nullopt);
    // The build copies the bundle next to the program; the tests are built into the same folder.
    const fs::path beside = fs::path(KORVANE_AGENT_BINARY).parent_path() / "ca-bundle.pem";
    ASSERT_TRUE(fs::exists(beside));
    // Both sides are compared as canonical paths, because program_dir() and the build path can
    // name the same folder in different forms.
    EXPECT_EQ(fs::canonical(http::program_dir()), fs::canonical(beside.parent_path()));
    EXPECT_EQ(http::current_trust()->bundle, http::program_dir() / "ca-bundle.pem");

    // Public authorities only: the test authority's server is not trusted then.
    BackendDouble backend(trusted_authority());
    // That bundle lacks the test authority, so the double's certificate fails verification.
    EXPECT_EQ(failure_kind(get(backend.url("/"))), "NetworkError");
}

TEST(HttpTrust, AnUnusableBundleFallsBackToTheSystemStore) {
    TempDir dir;
    write_text(dir / "garbage.pem", "not a certificate");
    BackendDouble backend(trusted_authority());
    {
        ScopedBundle garbage((dir / "garbage.pem").string());
        // An empty bundle path, with the file's name in problem, shows that the garbage file was
        // rejected.
        EXPECT_EQ(http::current_trust()->bundle, fs::path());
        EXPECT_NE(http::current_trust()->problem.find("garbage.pem"), std::string::npos);
        // Verification stays on with the system's authorities, which do not know the test one.
        EXPECT_EQ(failure_kind(get(backend.url("/"))), "NetworkError");
    }
    // Once the scope has ended, the test authority is trusted again and the same server answers.
    EXPECT_EQ(http::perform(get(backend.url("/back"))).body, "GET /back");
}

// Even-numbered threads use the plain double and odd ones the TLS double, so both kinds of
// connection run at the same time.
TEST(HttpThreads, RequestsOnManyThreadsAtOnceEachGetTheirOwnAnswer) {
    BackendDouble plain;
    BackendDouble secure(trusted_authority());
    const int threads = 4;
    const int per_thread = 10;
    std::vector<std::vector<std::string>> bodies(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            BackendDouble& backend = t % 2 == 0 ? plain : secure;
            for (int i = 0; i < per_thread; ++i) {
                try {
                    // Each thread writes only to its own inner vector, so no lock is needed. A
                    // failure is stored as text, so a bad exchange shows up as a mismatch instead
                    // of escaping the thread and ending the program.
                    bodies[t].push_back(
                        http::perform(get(backend.url("/t" + std::to_string(t) + "/" + std::to_string(i)))).body);
                } catch (const std::exception& failure) {
                    bodies[t].push_back(std::string("failed: ") + failure.what());
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(bodies[t].size(), static_cast<std::size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i) {
            // Each answer echoes its own target; thread 3's request 7, for example, expects "GET
            // /t3/7", which shows that no answer went to another request.
            EXPECT_EQ(bodies[t][i], "GET /t" + std::to_string(t) + "/" + std::to_string(i));
        }
    }
    // Four threads times ten requests gives 40 requests across the two doubles.
    EXPECT_EQ(plain.requests().size() + secure.requests().size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(HttpStreaming, PiecesGoToTheSinkWithTheFinalHeadAndTheLimitStillHolds) {
    BackendDouble backend;
    std::string body;
    // At least 500000 bytes, so the sink is handed the body in several pieces.
    for (int i = 0; body.size() < 500000; ++i) body += std::to_string(i) + ";";
    for (bool chunked : {false, true}) {
        // The redirect comes first: the sink must receive only the final answer's pieces together
        // with its head (status 200, X-Kind img), never the 302.
        backend.script({Answer(302).with_header("Location", "/img"), Answer(200, body).in_chunks(chunked).with_header("X-Kind", "img")});
        http::Request request = get(backend.url("/start"));
        request.follow_redirects = true;
        std::string got;
        std::vector<long> statuses;
        std::optional<std::string> kind;
        request.on_body = [&](const http::Response& head, std::string_view piece) {
            statuses.push_back(head.status);
            kind = head.header("X-Kind");
            got.append(piece);
        };
        http::Response response = http::perform(request);
        EXPECT_EQ(response.status, 200);
        // When a sink is set, the body goes to the sink and Response.body stays empty.
        EXPECT_TRUE(response.body.empty());
        EXPECT_TRUE(got == body) << "chunked " << chunked;
        // More than one call shows that the body arrived in pieces rather than in one buffer.
        EXPECT_GT(statuses.size(), 1u);
        EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end(), [](long s) { return s == 200; }));
        EXPECT_EQ(kind, "img");

        backend.script({Answer(200, body).in_chunks(chunked)});
        http::Request limited = get(backend.url("/img"));
        // One byte under the body's size must still fail while streaming, and fewer bytes than the
        // whole body reach the sink before the failure.
        limited.max_response_bytes = body.size() - 1;
        std::size_t handed = 0;
        limited.on_body = [&](const http::Response&, std::string_view piece) { handed += piece.size(); };
        EXPECT_THROW(http::perform(limited), http::ResponseTooLarge);
        EXPECT_LT(handed, body.size());
    }
}

TEST(HttpStreaming, AFailureOfTheSinkEndsTheTransferAndIsThrownAsItIs) {
    BackendDouble backend;
    // 300000 bytes in chunks, enough for the sink to be called more than once if the transfer went
    // on after its first failure.
    backend.script({Answer(200, std::string(300000, 'z')).in_chunks()});
    http::Request request = get(backend.url("/img"));
    int calls = 0;
    request.on_body = [&](const http::Response&, std::string_view) {
        ++calls;
        // An exception from the sink that is not an http one must come out of perform() unchanged,
        // not wrapped in an http::Error.
        throw std::domain_error("disk full");
    };
    try {
        http::perform(request);
        ADD_FAILURE() << "the sink's failure was lost";
    } catch (const std::domain_error& failure) {
        EXPECT_STREQ(failure.what(), "disk full");
    }
    // Exactly one call: the first throw ends the transfer.
    EXPECT_EQ(calls, 1);
}
