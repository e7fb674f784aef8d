// The current user's Run key in the Windows registry. Compiled on Windows only; other systems use
// the in-memory key of autostart.cpp.

#include <windows.h>

#include "core/platform.h"
#include "korvane_agent/services/autostart.h"

namespace korvane_agent::autostart {

namespace {

// Builds a RegistryError message from the failing call's name and its status code, as in
// "RegOpenKeyExW: Win32 error 2".
std::string reason(const char* what, LSTATUS code) { return std::string(what) + ": Win32 error " + std::to_string(code); }

// The Run key opened for one operation and closed after it.
class OpenKey {
public:
    // Opens the Run key with only the access its one operation needs. A failure, including a
    // missing key, throws, so the destructor never closes a handle that was never opened.
    explicit OpenKey(REGSAM access) {
        LSTATUS code = RegOpenKeyExW(HKEY_CURRENT_USER, core::widen(RUN_KEY_PATH).c_str(), 0, access, &m_key);
        if (code != ERROR_SUCCESS) {
            throw RegistryError(reason("RegOpenKeyExW", code));
        }
    }
    ~OpenKey() { RegCloseKey(m_key); }
    // No copies, so the handle is closed exactly once.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

class RegistryRunKey : public RunKey {
public:
    std::optional<std::string> get(const std::string& name) override {
        OpenKey key(KEY_QUERY_VALUE);
        std::wstring wide_name = core::widen(name);
        DWORD type = 0, size = 0;
        // The first query passes no buffer and only learns the data's size in bytes. A missing
        // value gives nothing rather than an error.
        LSTATUS code = RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type, nullptr, &size);
        if (code == ERROR_FILE_NOT_FOUND) {
            return std::nullopt;
        }
        if (code != ERROR_SUCCESS) {
            throw RegistryError(reason("RegQueryValueExW", code));
        }
        // One wide character more than the reported size, so the buffer ends in a terminator even
        // when the stored data has none. A size of 20 bytes gives 11 characters, or 22 bytes.
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        code = RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                &bytes);
        if (code != ERROR_SUCCESS) {
            throw RegistryError(reason("RegQueryValueExW", code));
        }
        // Cuts at the first terminator, which drops the stored one and the spare character.
        data.resize(wcsnlen(data.c_str(), data.size()));
        return core::narrow(data);
    }

    void set(const std::string& name, const std::string& data) override {
        OpenKey key(KEY_SET_VALUE);
        std::wstring wide = core::widen(data);
        // The length counts the terminating wide null, so "ab" is written as 6 bytes.
        LSTATUS code = RegSetValueExW(key.get(), core::widen(name).c_str(), 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(wide.c_str()),
                                      static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
        if (code != ERROR_SUCCESS) {
            throw RegistryError(reason("RegSetValueExW", code));
        }
    }

    bool remove(const std::string& name) override {
        OpenKey key(KEY_SET_VALUE);
        LSTATUS code = RegDeleteValueW(key.get(), core::widen(name).c_str());
        // A value that is already missing reports false instead of throwing, so removing it twice
        // is harmless.
        if (code == ERROR_FILE_NOT_FOUND) {
            return false;
        }
        if (code != ERROR_SUCCESS) {
            throw RegistryError(reason("RegDeleteValueW", code));
        }
        return true;
    }
};

}  // namespace

RunKey& system_run_key() {
    // One instance per process, built on first use. It keeps no handle between calls, because each
    // call opens the key afresh.
    static RegistryRunKey key;
    return key;
}

}  // namespace korvane_agent::autostart
