/*
 * Finds the running program's own file. On Windows it takes the module name, on macOS the dyld
 * path made canonical where possible, and elsewhere the /proc/self/exe link. Any failure gives an
 * empty path.
 */
#include "core/platform.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace core {

namespace fs = std::filesystem;

fs::path executable_path() {
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return fs::path(buffer);
#elif defined(__APPLE__)
    uint32_t size = 0;
    // The first call only stores the needed size in `size`.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return {};
    }
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::path(buffer.c_str()), ec);
    return ec ? fs::path(buffer.c_str()) : resolved;
#else
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
#endif
}

}  // namespace core
