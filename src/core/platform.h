#pragma once
// The platform word and the few environment facts the agent branches on. Behaviour that only
// depends on the system takes the word as a value, so every branch runs in tests on Linux.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace core {

// The running program's own file (absolute); empty when the system does not say.
std::filesystem::path executable_path();

#ifdef _WIN32
// UTF-8 and the system's UTF-16, for the few Win32 calls the program makes.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
#endif

// The program's arguments after its own name. On POSIX systems they are argv's bytes as given; on
// Windows they are read again from the wide command line and turned into UTF-8, because argv there
// is in the ANSI code page and loses every character outside it (a Cyrillic folder name under a
// Latin code page). Paths among them become paths through core::path_of_text.
std::vector<std::string> program_arguments(int argc, char** argv);

// "win32", "darwin" or "linux": the word of the system this program was built for, unless
// KORVANE_PLATFORM names one of the three (any other value is ignored). This reads the process's
// environment now; code below the command line takes the word from the Host it is given.
std::string platform_word();

bool is_windows(const std::string& word);  // any word beginning with "win"
bool is_macos(const std::string& word);    // "darwin"

// The environment variable's value, or nothing when it is not set (an empty value is a value).
std::optional<std::string> env(const char* name);

// The user's home folder: HOME (USERPROFILE on Windows), else the password database.
std::filesystem::path home_dir();
// The same from a value of that variable already read (nothing: not set).
std::filesystem::path home_dir(const std::optional<std::string>& home_variable);

// A program that could not be run to its end: it was not found or not started, or it outlived its
// time limit and was killed. The text says which.
class ProgramError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProgramResult {
    int status = -1;  // the exit status; 128 + the signal number when a signal ended it
    std::string out;  // everything it wrote to standard output
    std::string err;  // everything it wrote to standard error
};

// Runs argv[0] (looked up on PATH) with `argv` as its arguments, no shell in between, its standard
// input empty, and collects both output streams. When it has not ended after `time_limit`, it and
// every process it started in its process group are killed and ProgramError is thrown.
// REQUIRES: argv not empty.
ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit);

// Starts argv[0] (looked up on PATH) with `argv` and does not wait for it; it runs on in a session
// of its own, its output discarded. Throws ProgramError when it cannot be started.
void start_detached(const std::vector<std::string>& argv);

// An exclusive advisory lock on a file, held by this process for the object's life: the operating
// system releases it when the process ends, however it ends, so a crashed holder never leaves it
// taken. Built on flock() (BSD locks belong to the open file, not to the process, so no other
// descriptor of this process can drop it by closing) and on LockFileEx on Windows. Other
// processes are not kept from reading or writing the file; only other lockers are kept out.
class FileLock {
public:
    // Opens `path` (creating it when missing, never truncating it) and takes its lock without
    // waiting. Answers nullptr when another holder has it. Throws std::system_error when the file
    // cannot be opened or locked for another reason (no such folder, no access).
    static std::unique_ptr<FileLock> try_acquire(const std::filesystem::path& path);
    ~FileLock();  // releases the lock and closes the file
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle;  // the file descriptor, or the Win32 HANDLE
};

// Names the calling thread for debuggers and process listings, cut to what the system keeps
// (15 bytes on Linux). Does nothing where threads cannot be named.
void set_thread_name(const std::string& name);

}  // namespace core
