/*
 * Turns paths into UTF-8 text and back, in two forms: display text that replaces invalid bytes,
 * and stored text that percent-escapes a non-UTF-8 path behind STORED_BYTES_PREFIX so
 * path_of_stored_text can rebuild the exact bytes. Both build on path_text and path_of_text, whose
 * Windows versions go through the UTF-8 form of the wide name.
 */
#include "core/path_text.h"

#include "core/text.h"

namespace core {

namespace fs = std::filesystem;

#if defined(_WIN32)

std::string path_text(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path path_of_text(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

#else

// On POSIX the native name is already bytes and is returned unchanged.
std::string path_text(const fs::path& path) { return path.native(); }

fs::path path_of_text(std::string_view text) { return fs::path(std::string(text)); }

#endif

namespace {

// "%" is escaped too, so the decoder can treat every "%" after the prefix as the start of an
// escape.
bool escaped_in_store(unsigned char byte) { return byte < 0x20 || byte >= 0x7F || byte == '%'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

std::string display_text(const fs::path& path) { return utf8_replace_invalid(path_text(path)); }

std::string display_name(const fs::path& path) { return display_text(path.filename()); }

// Example: the bytes "caf" then 0xE9 are not valid UTF-8, so they are stored as "bytes:caf%E9".
std::string stored_path_text(const fs::path& path) {
    std::string text = path_text(path);
    if (is_valid_utf8(text) && !text.starts_with(STORED_BYTES_PREFIX)) {
        return text;
    }
    static const char* hex = "0123456789ABCDEF";
    std::string out(STORED_BYTES_PREFIX);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (escaped_in_store(byte)) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<fs::path> path_of_stored_text(std::string_view text) {
    if (!text.starts_with(STORED_BYTES_PREFIX)) {
        try {
            return path_of_text(text);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::string bytes;
    for (std::size_t i = STORED_BYTES_PREFIX.size(); i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // Both digits must exist and be hex: "bytes:%4" or "bytes:%G1" gives nothing.
        int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Only the Windows conversion can throw here; the failure becomes an empty result.
    try {
        return path_of_text(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string quoted_path(const fs::path& path) { return core::quoted(path_text(path)); }

}  // namespace core
