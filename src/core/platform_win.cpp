// The Win32 side of core/platform: text conversion and running programs. Compiled on Windows only.
// Every program is started without a console window: the agent runs console tools (tasklist)
// from a windowless application, where each call would otherwise flash a window.

#include <windows.h>

#include "core/platform.h"
// After windows.h, which it needs.
#include <shellapi.h>

#include <system_error>

namespace core {

namespace fs = std::filesystem;

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

std::string narrow(const std::wstring& utf16) {
    if (utf16.empty()) {
        return {};
    }
    int length =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), length, nullptr, nullptr);
    return out;
}

std::vector<std::string> program_arguments(int, char**) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(narrow(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

namespace {

// One argument as the C runtime's command-line parser reads it back (CommandLineToArgvW rules):
// quotes around it when it is empty or holds blanks or quotes; backslashes doubled only where they
// precede a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

struct Handle {
    HANDLE h = nullptr;
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
        h = nullptr;
    }
};

std::string last_error_text(const std::string& program) {
    return program + ": Win32 error " + std::to_string(GetLastError());
}

// One pipe read to its end on a thread of its own. The thread is the system's, not a std::thread,
// because a blocked read is cancelled through the thread's HANDLE, and std::thread's native handle
// is one only with some compilers' libraries.
class PipeReader {
public:
    PipeReader(HANDLE from, std::string& into) : m_from(from), m_into(into) {
        m_thread = CreateThread(nullptr, 0, &PipeReader::main, this, 0, nullptr);
    }
    ~PipeReader() { join(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    bool started() const { return m_thread != nullptr; }

    // Ends a read the pipe's other end no longer finishes (a grandchild holds it open). A read not
    // yet begun cannot be cancelled, so this asks again until the thread has gone.
    void cancel() {
        while (m_thread != nullptr && WaitForSingleObject(m_thread, 50) == WAIT_TIMEOUT) {
            CancelSynchronousIo(m_thread);
        }
    }

    void join() {
        if (m_thread != nullptr) {
            WaitForSingleObject(m_thread, INFINITE);
            CloseHandle(m_thread);
            m_thread = nullptr;
        }
    }

private:
    static DWORD WINAPI main(LPVOID self) {
        auto* reader = static_cast<PipeReader*>(self);
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(reader->m_from, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            reader->m_into.append(buffer, got);
        }
        return 0;
    }

    HANDLE m_from;
    std::string& m_into;
    HANDLE m_thread = nullptr;
};

}  // namespace

// The command line CreateProcessW parses back into `argv`.
static std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) {
            line += L' ';
        }
        append_quoted(line, widen(argv[i]));
    }
    return line;
}

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
    if (argv.empty()) {
        throw std::invalid_argument("run_program without a program");
    }
    std::wstring line = command_line(argv);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_in, out_read, out_write, err_read, err_write;
    null_in.h =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (!CreatePipe(&out_read.h, &out_write.h, &inherit, 0) || !CreatePipe(&err_read.h, &err_write.h, &inherit, 0)) {
        throw ProgramError(last_error_text(argv[0]));
    }
    SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in.h;
    startup.hStdOutput = out_write.h;
    startup.hStdError = err_write.h;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        throw ProgramError(last_error_text(argv[0]));
    }
    Handle child, thread;
    child.h = process.hProcess;
    thread.h = process.hThread;
    out_write.reset();  // the child's copies alone keep the pipes open, so its end ends our reads
    err_write.reset();

    ProgramResult result;
    PipeReader out_reader(out_read.h, result.out);
    PipeReader err_reader(err_read.h, result.err);
    if (!out_reader.started() || !err_reader.started()) {
        std::string reason = last_error_text(argv[0]);
        TerminateProcess(child.h, 1);
        WaitForSingleObject(child.h, INFINITE);
        out_reader.cancel();
        err_reader.cancel();
        throw ProgramError(reason);
    }
    DWORD waited = WaitForSingleObject(child.h, static_cast<DWORD>(time_limit.count()));
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(child.h, 1);
        WaitForSingleObject(child.h, INFINITE);
        // A grandchild may still hold the pipes open.
        out_reader.cancel();
        err_reader.cancel();
    }
    out_reader.join();
    err_reader.join();
    if (waited != WAIT_OBJECT_0) {
        throw ProgramError(argv[0] + ": no end within " + std::to_string(time_limit.count()) + " ms, killed");
    }
    DWORD code = 0;
    GetExitCodeProcess(child.h, &code);
    result.status = static_cast<int>(code);
    return result;
}

void start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::invalid_argument("start_detached without a program");
    }
    std::wstring line = command_line(argv);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &startup, &process)) {
        throw ProgramError(last_error_text(argv[0]));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

std::unique_ptr<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "open " + narrow(path.wstring()));
    }
    OVERLAPPED at{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        DWORD code = GetLastError();
        CloseHandle(file);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            return nullptr;
        }
        throw std::system_error(static_cast<int>(code), std::system_category(), "lock " + narrow(path.wstring()));
    }
    return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(file)));
}

FileLock::~FileLock() {
    // Closing the handle releases its locks; the system does the same when the process ends.
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

}  // namespace core
