#pragma once
// How a path becomes text and text becomes a path again.
//
// Inside the program a file is always a std::filesystem::path: on POSIX systems its name is bytes
// that need not be UTF-8 (a Latin-1 home folder, a name copied from an old archive), on Windows it
// is wide characters. Text made from a path leaves the program (JSON answers, uploads, the store,
// log lines), and there it must be valid UTF-8. Two kinds of text are made, for two purposes:
//
// - display text (display_text, display_name): for people and for payloads. Every byte sequence
//   that is not UTF-8 becomes U+FFFD, so the text is always valid but does not lead back to the
//   file.
// - stored text (stored_path_text, path_of_stored_text): for paths kept to find the same file again
//   (folder settings, the seen-files table). A path whose text is valid UTF-8 is stored as it is,
//   so stores and settings written before read unchanged. Any other path is stored as
//   STORED_BYTES_PREFIX followed by its bytes, each byte below 0x20, 0x7F and above, and "%" written
//   as "%XX" (two upper-case hex digits), every other byte as itself. A valid UTF-8 path that itself
//   begins with the prefix is stored escaped too, so reading a stored text back is never ambiguous.
//
// On Windows the path's text is its UTF-8 form made from the wide name (path.u8string()) and text
// becomes a path through the same UTF-8 (never the ANSI code page), so any user name works.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

inline constexpr std::string_view STORED_BYTES_PREFIX = "bytes:";

// The path's own text: its bytes on POSIX systems (possibly not UTF-8), its UTF-8 form on Windows.
std::string path_text(const std::filesystem::path& path);

// The path `text` names, the reverse of path_text. On Windows, text that is not UTF-8 does not
// name a path: throws std::system_error (or the library's conversion error).
std::filesystem::path path_of_text(std::string_view text);

// The whole path as valid UTF-8, for showing (invalid bytes as U+FFFD).
std::string display_text(const std::filesystem::path& path);

// The path's last component as valid UTF-8, for showing: file names in payloads, answers and the
// journal.
std::string display_name(const std::filesystem::path& path);

// The path as valid UTF-8 text that path_of_stored_text turns back into the same path.
std::string stored_path_text(const std::filesystem::path& path);

// The path a stored text names; nothing when the text holds a broken "%" escape after the prefix
// or (on Windows) does not decode to a name.
std::optional<std::filesystem::path> path_of_stored_text(std::string_view text);

// The path for a log line: its display text in single quotes, control characters escaped (see
// core::quoted), so a name can never split or forge a line.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace core
