#include "core/platform.h"

#include <cstdlib>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace core {

std::string platform_word() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

bool is_windows(const std::string& word) { return word.rfind("win", 0) == 0; }

bool is_macos(const std::string& word) { return word == "darwin"; }

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::filesystem::path home_dir() {
#ifdef _WIN32
    if (auto profile = env("USERPROFILE")) {
        return *profile;
    }
#else
    if (auto home = env("HOME"); home && !home->empty()) {
        return *home;
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
#endif
    return ".";
}

std::string desktop_opener(const std::string& platform_word) {
    if (auto configured = env("KORVANE_OPEN_COMMAND"); configured && !configured->empty()) {
        return *configured;
    }
    if (is_windows(platform_word)) {
        return "start";
    }
    return is_macos(platform_word) ? "open" : "xdg-open";
}

bool open_in_desktop(const std::string& target, const std::string& platform_word) {
    std::string opener = desktop_opener(platform_word);
#ifdef _WIN32
    // "start" is a command of cmd; its first quoted argument is the window title.
    std::string command = opener == "start" ? "start \"\" \"" + target + "\"" : "\"" + opener + "\" \"" + target + "\"";
    return std::system(command.c_str()) == 0;
#else
    std::vector<std::string> args = {opener, target};
    if (opener == "start") {  // a Windows word on another system: nothing can open it
        return false;
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    // Reaped in the background, so the opener never lingers as a zombie and nobody waits for it.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
#endif
}

}  // namespace core
