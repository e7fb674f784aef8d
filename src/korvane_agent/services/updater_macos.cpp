// The assisted install on macOS: download the disk image, mount it read-only, check that the
// application inside passes Gatekeeper and carries our developer team's signature, and open the
// volume's window. An image that fails either check is never opened.

#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/services/updater_shared.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::updater {

namespace http = core::http;

namespace {

const core::log::Logger LOG("korvane-agent");

// True when `text` holds "TeamIdentifier=" followed by exactly `team`: a longer identifier that
// merely begins with ours is another team. An empty `team` would make every signature ours.
bool names_team(const std::string& text, const std::string& team) {
    // Rejecting an empty team is required because "TeamIdentifier=" followed by any text would
    // otherwise always match.
    if (team.empty()) {
        return false;
    }
    std::string wanted = "TeamIdentifier=" + team;
    // Each occurrence is tried in turn, so a longer identifier early in the text does not hide an
    // exact one later.
    for (std::size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
        std::size_t end = at + wanted.size();
        // Example with team "ABC": "TeamIdentifier=ABCD" is rejected because 'D' is alphanumeric,
        // while "TeamIdentifier=ABC\n" or the text ending right after "ABC" is accepted.
        if (end == text.size() || std::isalnum(static_cast<unsigned char>(text[end])) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void Updater::Shared::download(const std::string& url, const fs::path& dest, const std::atomic<bool>* cancel) {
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
    // Called for each received piece; checking the status here keeps an error page from ever being
    // written to `dest`.
    request.on_body = [&](const http::Response& head, std::string_view piece) {
        if (head.status < 200 || head.status > 299) {
            throw InstallError("HTTP Error " + std::to_string(head.status));
        }
        // The file is opened only on the first piece, so a request that fails before any body
        // leaves an earlier file untouched.
        if (!started) {
            started = true;
            if (auto length = head.header("Content-Length"); length && !length->empty()) {
                try {
                    // A malformed or missing Content-Length leaves `total` at 0, so progress stays
                    // at 0 until the download ends.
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
        // Example: with Content-Length 200 and 50 bytes received, pct is 25.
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
    // Also rejects error statuses whose body was empty, where on_body never ran.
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

// Mounts with -nobrowse and -readonly, then takes the mount point from hdiutil's standard output.
std::string Updater::Shared::mount(const fs::path& dmg) {
    core::ProgramResult result =
        host.run({"hdiutil", "attach", "-nobrowse", "-readonly", dmg.string()}, options.attach_time_limit);
    if (result.status != 0) {
        throw InstallError("hdiutil attach: " + core::trim(result.err));
    }
    std::size_t start = 0;
    while (start < result.out.size()) {
        std::size_t end = result.out.find('\n', start);
        std::string_view line(result.out.data() + start, (end == std::string::npos ? result.out.size() : end) - start);
        // Everything from "/Volumes/" to the end of the first such line is the mount point,
        // trimmed; for "/dev/disk4s1  Apple_HFS  /Volumes/My App" it is "/Volumes/My App", with
        // inner spaces kept.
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

void Updater::Shared::detach(const std::string& mount_point) {
    try {
        // The exit status is ignored and any exception is swallowed, so detach never fails its
        // caller; it runs inside assisted_worker's error path.
        host.run({"hdiutil", "detach", mount_point}, options.detach_time_limit);
    } catch (const std::exception&) {
        // The volume stays mounted; nothing else is left to try.
    }
}

std::optional<fs::path> Updater::Shared::find_app(const std::string& mount_point) const {
    // Example: mount "/Volumes/X" with volumes_root "/tmp/r" lists "/tmp/r/Volumes/X", but the
    // returned path still begins "/Volumes/X", as hdiutil named it.
    fs::path listed = options.volumes_root.empty() ? fs::path(mount_point)
                                                   : options.volumes_root / fs::path(mount_point).relative_path();
    std::error_code ec;
    fs::directory_iterator it(listed, ec);
    if (ec) {
        return std::nullopt;
    }
    // The first entry whose name ends in ".app" wins, in whatever order the directory iterator
    // yields; a listing error at any step gives nothing.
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

void Updater::Shared::verify_app(const fs::path& app) {
    core::ProgramResult gatekeeper =
        host.run({"spctl", "--assess", "--type", "execute", "-vv", app.string()}, options.verify_time_limit);
    // Gatekeeper passes only when spctl exits 0 and the word "accepted" appears on either stream.
    bool accepted = gatekeeper.status == 0 && (gatekeeper.err.find("accepted") != std::string::npos ||
                                               gatekeeper.out.find("accepted") != std::string::npos);
    if (!accepted) {
        throw InstallError("Gatekeeper отклонил: " + core::trim(gatekeeper.err));
    }
    core::ProgramResult signature =
        host.run({"codesign", "-dv", "--verbose=2", app.string()}, options.verify_time_limit);
    // codesign's exit status is not checked; the team line is searched in both streams, so a
    // failing codesign passes only if one of them still names the exact team.
    if (!names_team(signature.err, options.team_id) && !names_team(signature.out, options.team_id)) {
        throw InstallError("подпись не нашей команды — установка отменена");
    }
}

void Updater::Shared::assisted_worker(const std::string& url, const std::atomic<bool>* cancel) {
    // Every attempt uses the same file name in that folder, so each download overwrites the
    // previous image.
    fs::path dir = options.temp_dir.empty() ? fs::temp_directory_path() : options.temp_dir;
    fs::path dmg = dir / DMG_NAME;
    std::optional<std::string> mount_point;
    try {
        download(url, dmg, cancel);
        set_state(Json{{"status", "verifying"}});
        // mount_point is set only after mount returns, so the error path detaches only a volume
        // that was actually attached.
        mount_point = mount(dmg);
        std::optional<fs::path> app = find_app(*mount_point);
        if (!app) {
            throw InstallError(".app внутри dmg не найден");
        }
        verify_app(*app);
        // Finder shows the volume's window. Its exit status changes nothing; a missing `open`
        // or one that hangs is a failure like any other tool's.
        host.run({"open", *mount_point}, options.open_time_limit);
        // On success the volume stays mounted for the player to drag the application; only
        // failures detach it.
        set_state(Json{{"status", "mounted"}, {"mount", *mount_point}});
    } catch (const std::exception& failure) {
        LOG.warning(std::string("ассистированное обновление не удалось: ") + failure.what());
        if (mount_point) {
            detach(*mount_point);
        }
        // Any failed step ends in this state, whose text is the exception message, and a later
        // start_assisted_install may begin again from it.
        set_state(Json{{"status", "error"}, {"error", failure.what()}});
    }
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
        // Only "downloading" and "verifying" count as running; "idle", "mounted" and "error" all
        // allow a fresh attempt.
        std::string status = shared.dl_state.value("status", "");
        if (status == "downloading" || status == "verifying") {
            return shared.dl_state;
        }
        shared.dl_state = Json{{"status", "downloading"}, {"pct", 0}};
    }
    // `url` is captured by value and m_shared is passed with the task, as in check_async, so the
    // worker outlives neither its URL nor Shared.
    shared.start_thread("update-dl", m_shared,
                        [&shared, url](const core::StopSignal& stop) { shared.assisted_worker(url, &stop.flag()); });
    return Json{{"status", "downloading"}, {"pct", 0}};
}

// These wrappers call the steps without a cancel flag, so a direct call cannot be abandoned by
// stopping the Workers.
void Updater::_download(const std::string& url, const fs::path& dest) { m_shared->download(url, dest); }
std::string Updater::_mount(const fs::path& dmg) { return m_shared->mount(dmg); }
void Updater::_detach(const std::string& mount) { m_shared->detach(mount); }
std::optional<fs::path> Updater::_find_app(const std::string& mount) { return m_shared->find_app(mount); }
void Updater::_verify_app(const fs::path& app) { m_shared->verify_app(app); }
void Updater::_assisted_worker(const std::string& url) { m_shared->assisted_worker(url); }

}  // namespace korvane_agent::updater
