#include "korvane_agent/services/updater.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/http.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::updater {

namespace fs = std::filesystem;
namespace http = core::http;

namespace {

const core::log::Logger LOG("korvane-agent");

// A failure of one step of the assisted install; its text is what the page shows.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `key` of `answer` as text, or "" when missing or null.
std::string text_or_empty(const Json& answer, const char* key) {
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) {
        return {};
    }
    return core::text_of(*it);
}

// True when `text` holds "TeamIdentifier=" followed by exactly `team`: a longer identifier that
// merely begins with ours is another team. An empty `team` would make every signature ours.
bool names_team(const std::string& text, const std::string& team) {
    if (team.empty()) {
        return false;
    }
    std::string wanted = "TeamIdentifier=" + team;
    for (std::size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
        std::size_t end = at + wanted.size();
        if (end == text.size() || std::isalnum(static_cast<unsigned char>(text[end])) == 0) {
            return true;
        }
    }
    return false;
}


}  // namespace

std::vector<std::int64_t> _parse(std::string_view version) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = version.find('.', start);
        std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::int64_t number = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') {
                break;
            }
            // Saturate instead of overflowing on absurdly long digit runs.
            number = number > (INT64_MAX - 9) / 10 ? INT64_MAX : number * 10 + (c - '0');
        }
        numbers.push_back(number);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return numbers;
}

bool is_newer(std::string_view candidate, std::string_view current) {
    // std::vector compares element-wise, a proper prefix being the smaller: exactly the rule.
    return _parse(candidate) > _parse(current);
}

std::string version_url(const std::string& backend_url, const std::string& platform, const core::Environment& env) {
    std::string base;
    if (auto configured = env.non_empty("KORVANE_VERSION_URL")) {
        base = *configured;
    } else {
        std::size_t slash = backend_url.rfind('/');
        base = (slash == std::string::npos ? backend_url : backend_url.substr(0, slash)) + "/version";
    }
    return base + "?platform=" + platform + "&current=" + AGENT_VERSION;
}

std::optional<Json> fetch(const core::Host& host, const std::string& backend_url, const std::string& token,
                          std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
    Json answer;
    try {
        http::Request request(http::Method::get, version_url(backend_url, host.platform, host.env), timeout);
        request.cancel = cancel;
        request.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
        if (!token.empty()) {
            request.headers.emplace_back("Authorization", "Bearer " + token);
        }
        request.follow_redirects = true;
        http::Response response = http::perform(request);
        if (response.status < 200 || response.status > 299) {
            throw http::Error("HTTP Error " + std::to_string(response.status));
        }
        answer = core::parse_untrusted(core::utf8_replace_invalid(response.body));
    } catch (const std::exception& failure) {
        LOG.debug(std::string("проверка обновлений не удалась: ") + failure.what());
        return std::nullopt;
    }
    if (!answer.is_object()) {
        return std::nullopt;
    }
    auto latest = answer.find("latest");
    if (latest == answer.end() || !core::truthy(*latest)) {
        return std::nullopt;
    }
    return answer;
}

// Everything an updater shares with the threads it starts; they hold it alive.
struct Updater::Shared {
    Shared(core::Workers& workers, core::Host host, Options options)
        : workers(workers), host(std::move(host)), options(std::move(options)) {}

    core::Workers& workers;
    const core::Host host;
    const Options options;

    std::mutex check_lock;
    std::optional<double> last_check_start;  // guarded by check_lock

    mutable std::mutex dl_lock;
    Json dl_state = Json{{"status", "idle"}};  // guarded by dl_lock; replaced whole on every change

    mutable std::mutex threads_lock;
    mutable std::condition_variable threads_cv;
    int running = 0;  // guarded by threads_lock

    void set_state(Json state) {
        std::lock_guard lock(dl_lock);
        dl_state = std::move(state);
    }

    // Runs `work` on the owner's workers as `name`, counted for wait_idle(); the thread holds
    // `self` so the updater may go before it ends.
    template <typename Work>
    void start_thread(const char* name, std::shared_ptr<Shared> self, Work work) {
        {
            std::lock_guard lock(threads_lock);
            ++running;
        }
        auto finished = [self] {
            {
                std::lock_guard lock(self->threads_lock);
                --self->running;
            }
            self->threads_cv.notify_all();
        };
        bool started = workers.start(name, [work = std::move(work), finished](const core::StopSignal& stop) mutable {
            try {
                work(stop);
            } catch (...) {
                finished();
                throw;
            }
            finished();
        });
        if (!started) {
            finished();  // the owner is stopping: nothing runs
        }
    }

    std::optional<Json> check(const agent::Config& cfg, state::Store& store, const std::atomic<bool>* cancel = nullptr) {
        std::optional<Json> answer = fetch(host, cfg.backend_url, cfg.api_token, std::chrono::seconds(15), cancel);
        if (!answer) {
            return std::nullopt;  // a stale banner stays until a check succeeds
        }
        std::string latest = core::text_of((*answer)["latest"]);
        Json record = nullptr;
        if (is_newer(latest, AGENT_VERSION)) {
            std::string min_supported = "0";
            if (auto it = answer->find("min_supported"); it != answer->end() && !it->is_null()) {
                min_supported = core::text_of(*it);
            }
            auto mandatory = answer->find("mandatory");
            bool is_mandatory = (mandatory != answer->end() && mandatory->is_boolean() && mandatory->get<bool>()) ||
                                is_newer(min_supported, AGENT_VERSION);
            record = Json::object();
            record["current"] = AGENT_VERSION;
            record["latest"] = latest;
            record["url"] = text_or_empty(*answer, "url");
            record["download_url"] = text_or_empty(*answer, "download_url");
            record["notes"] = text_or_empty(*answer, "notes");
            record["mandatory"] = is_mandatory;
            record["checked_at"] = static_cast<std::int64_t>(std::floor(host.clock->wall()));
        }
        // Null included: an up-to-date answer clears the banner once the player has updated.
        store.set_setting(STORE_KEY, record);
        if (record.is_null()) {
            return std::nullopt;
        }
        return record;
    }

    void download(const std::string& url, const fs::path& dest, const std::atomic<bool>* cancel = nullptr) {
        http::Request request(http::Method::get, url, options.download_timeout);
        request.cancel = cancel;
        request.headers = {{"User-Agent", USER_AGENT}};
        request.follow_redirects = true;
        request.max_response_bytes = options.max_dmg_bytes;
        std::ofstream file;
        std::uint64_t total = 0;
        std::uint64_t count = 0;
        bool started = false;
        auto open_file = [&] {
            file.open(dest, std::ios::binary | std::ios::trunc);
            if (!file) {
                throw InstallError("не удалось создать " + dest.string());
            }
        };
        request.on_body = [&](const http::Response& head, std::string_view piece) {
            if (head.status < 200 || head.status > 299) {
                throw InstallError("HTTP Error " + std::to_string(head.status));
            }
            if (!started) {
                started = true;
                if (auto length = head.header("Content-Length"); length && !length->empty()) {
                    try {
                        total = std::stoull(*length);
                    } catch (const std::exception&) {
                        total = 0;
                    }
                }
                open_file();
            }
            count += piece.size();
            file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            file.flush();  // what the progress reports is on disk
            if (!file) {
                throw InstallError("не удалось записать " + dest.string());
            }
            std::int64_t pct = total == 0 ? 0 : static_cast<std::int64_t>(count * 100 / total);
            set_state(Json{{"status", "downloading"}, {"pct", pct}});
        };
        http::Response response;
        try {
            response = http::perform(request);
        } catch (const http::ResponseTooLarge&) {
            // Either the declared length or the bytes received passed the limit; the piece that
            // crossed it was not written.
            throw InstallError("файл обновления подозрительно большой");
        }
        if (response.status < 200 || response.status > 299) {
            throw InstallError("HTTP Error " + std::to_string(response.status));
        }
        if (!started) {
            open_file();  // an empty image still leaves its (empty) file, as every attempt does
        }
        file.close();
        if (!file) {
            throw InstallError("не удалось записать " + dest.string());
        }
    }

    std::string mount(const fs::path& dmg) {
        core::ProgramResult result =
            host.run({"hdiutil", "attach", "-nobrowse", "-readonly", dmg.string()}, options.attach_time_limit);
        if (result.status != 0) {
            throw InstallError("hdiutil attach: " + core::trim(result.err));
        }
        std::size_t start = 0;
        while (start < result.out.size()) {
            std::size_t end = result.out.find('\n', start);
            std::string_view line(result.out.data() + start,
                                  (end == std::string::npos ? result.out.size() : end) - start);
            if (std::size_t at = line.find("/Volumes/"); at != std::string_view::npos) {
                return core::trim(line.substr(at));
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        throw InstallError("точка монтирования не найдена");
    }

    void detach(const std::string& mount_point) {
        try {
            host.run({"hdiutil", "detach", mount_point}, options.detach_time_limit);
        } catch (const std::exception&) {
            // The volume stays mounted; nothing else is left to try.
        }
    }

    std::optional<fs::path> find_app(const std::string& mount_point) const {
        fs::path listed = options.volumes_root.empty() ? fs::path(mount_point)
                                                       : options.volumes_root / fs::path(mount_point).relative_path();
        std::error_code ec;
        fs::directory_iterator it(listed, ec);
        if (ec) {
            return std::nullopt;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                return std::nullopt;
            }
            std::string name = it->path().filename().string();
            if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
                return fs::path(mount_point) / name;
            }
        }
        return std::nullopt;
    }

    void verify_app(const fs::path& app) {
        core::ProgramResult gatekeeper = host.run(
            {"spctl", "--assess", "--type", "execute", "-vv", app.string()}, options.verify_time_limit);
        bool accepted = gatekeeper.status == 0 && (gatekeeper.err.find("accepted") != std::string::npos ||
                                                   gatekeeper.out.find("accepted") != std::string::npos);
        if (!accepted) {
            throw InstallError("Gatekeeper отклонил: " + core::trim(gatekeeper.err));
        }
        core::ProgramResult signature =
            host.run({"codesign", "-dv", "--verbose=2", app.string()}, options.verify_time_limit);
        if (!names_team(signature.err, options.team_id) && !names_team(signature.out, options.team_id)) {
            throw InstallError("подпись не нашей команды — установка отменена");
        }
    }

    void assisted_worker(const std::string& url, const std::atomic<bool>* cancel = nullptr) {
        fs::path dir = options.temp_dir.empty() ? fs::temp_directory_path() : options.temp_dir;
        fs::path dmg = dir / DMG_NAME;
        std::optional<std::string> mount_point;
        try {
            download(url, dmg, cancel);
            set_state(Json{{"status", "verifying"}});
            mount_point = mount(dmg);
            std::optional<fs::path> app = find_app(*mount_point);
            if (!app) {
                throw InstallError(".app внутри dmg не найден");
            }
            verify_app(*app);
            // Finder shows the volume's window. Its exit status changes nothing; a missing `open`
            // or one that hangs is a failure like any other tool's.
            host.run({"open", *mount_point}, options.open_time_limit);
            set_state(Json{{"status", "mounted"}, {"mount", *mount_point}});
        } catch (const std::exception& failure) {
            LOG.warning(std::string("ассистированное обновление не удалось: ") + failure.what());
            if (mount_point) {
                detach(*mount_point);
            }
            set_state(Json{{"status", "error"}, {"error", failure.what()}});
        }
    }
};

Updater::Updater(core::Workers& workers, const core::Host& host, Options options)
    : m_shared(std::make_shared<Shared>(workers, host, std::move(options))) {}

Options Updater::options_of(const core::Host& host) {
    Options options;
    // Inside the Windows store package the store delivers updates: no check, no banner.
    options.msix = running_in_msix(host);
    // A testing and diagnostic knob: the folder that stands for the file system's root when the
    // mount point hdiutil names is listed, so the install runs through on a system without /Volumes.
    if (auto root = host.env.non_empty("KORVANE_VOLUMES_ROOT")) {
        options.volumes_root = *root;
    }
    return options;
}

Updater::~Updater() = default;

const Options& Updater::options() const { return m_shared->options; }

const core::Host& Updater::host() const { return m_shared->host; }

std::optional<Json> Updater::check(const agent::Config& cfg, state::Store& store) { return m_shared->check(cfg, store); }

std::optional<Json> Updater::cached(state::Store& store) {
    if (m_shared->options.msix) {
        return std::nullopt;  // the store delivers updates; a record of an earlier installation is not ours to show
    }
    Json record = store.get_setting(STORE_KEY, nullptr);
    if (record.is_null()) {
        return std::nullopt;
    }
    return record;
}

void Updater::check_async(const agent::Config& cfg, state::Store& store) {
    Shared& shared = *m_shared;
    if (shared.options.msix) {
        return;
    }
    {
        std::lock_guard lock(shared.check_lock);
        double now = shared.host.clock->monotonic();
        if (shared.last_check_start && now - *shared.last_check_start < MIN_CHECK_INTERVAL_S) {
            return;
        }
        // Recorded at the start, so a failing backend is asked at most every 600 s as well.
        shared.last_check_start = now;
    }
    shared.start_thread("update-check", m_shared, [&shared, cfg, &store](const core::StopSignal& stop) {
        try {
            if (std::optional<Json> record = shared.check(cfg, store, &stop.flag())) {
                LOG.info("доступно обновление: " + (*record)["current"].get<std::string>() + " → " +
                         (*record)["latest"].get<std::string>());
            }
        } catch (const std::exception& failure) {
            LOG.exception("фоновая проверка обновлений упала", failure);
        }
    });
}

Json Updater::download_state() const {
    std::lock_guard lock(m_shared->dl_lock);
    return m_shared->dl_state;
}

Json Updater::start_assisted_install(const Json& update_info) {
    Shared& shared = *m_shared;
    if (!core::is_macos(shared.host.platform)) {
        return Json{{"status", "unsupported"}};
    }
    std::string url;
    if (update_info.is_object()) {
        url = text_or_empty(update_info, "download_url");
    }
    if (url.empty()) {
        return Json{{"status", "unsupported"}};
    }
    {
        // Checking and setting in one hold of the lock: two requests never start two downloads.
        std::lock_guard lock(shared.dl_lock);
        std::string status = shared.dl_state.value("status", "");
        if (status == "downloading" || status == "verifying") {
            return shared.dl_state;
        }
        shared.dl_state = Json{{"status", "downloading"}, {"pct", 0}};
    }
    shared.start_thread("update-dl", m_shared,
                        [&shared, url](const core::StopSignal& stop) { shared.assisted_worker(url, &stop.flag()); });
    return Json{{"status", "downloading"}, {"pct", 0}};
}

bool Updater::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_shared->threads_lock);
    return m_shared->threads_cv.wait_for(lock, limit, [this] { return m_shared->running == 0; });
}

void Updater::_download(const std::string& url, const fs::path& dest) { m_shared->download(url, dest); }
std::string Updater::_mount(const fs::path& dmg) { return m_shared->mount(dmg); }
void Updater::_detach(const std::string& mount) { m_shared->detach(mount); }
std::optional<fs::path> Updater::_find_app(const std::string& mount) { return m_shared->find_app(mount); }
void Updater::_verify_app(const fs::path& app) { m_shared->verify_app(app); }
void Updater::_assisted_worker(const std::string& url) { m_shared->assisted_worker(url); }

}  // namespace korvane_agent::updater
