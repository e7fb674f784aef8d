#include "core/platform.h"

#include <cstdlib>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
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

}  // namespace core
