#pragma once
// The platform word and the few environment facts the agent branches on. Behaviour that only
// depends on the system takes the word as a value, so every branch runs in tests on Linux.

#include <filesystem>
#include <optional>
#include <string>

namespace core {

// "win32", "darwin" or "linux": the word of the system this program was built for.
std::string platform_word();

bool is_windows(const std::string& word);  // any word beginning with "win"
bool is_macos(const std::string& word);    // "darwin"

// The environment variable's value, or nothing when it is not set (an empty value is a value).
std::optional<std::string> env(const char* name);

// The user's home folder: HOME (USERPROFILE on Windows), else the password database.
std::filesystem::path home_dir();

}  // namespace core
