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

// The program that opens a link or file with the desktop's default application: "start" on
// Windows (through cmd), "open" on macOS, "xdg-open" elsewhere. KORVANE_OPEN_COMMAND, when set
// and not empty, names a program to run instead, so that tests never open a real browser.
std::string desktop_opener(const std::string& platform_word);

// Starts the opener with `target` as its one argument and does not wait for it. False when the
// opener could not be started; what it does with the target is not checked.
bool open_in_desktop(const std::string& target, const std::string& platform_word);

}  // namespace core
