#pragma once
// The one reader of ZIP archives (libzip) for the decoders: an archive opened read-only, its
// members found by name and read in full under a size cap. It throws nothing; each caller turns
// a failure into its own answer (the container reader into a ReplayParseError with libzip's
// wording, the packet stream reader into "no stream").
//
// Thread safety: one Archive is used by one thread at a time; separate Archives over the same
// file are independent. Moving an Archive leaves the source closed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;  // libzip's zip_t, so that zip.h stays in archive.cpp

namespace korvane_agent::archive {

// Why an archive did not open.
struct OpenFailure {
    int code = 0;                  // libzip's ZIP_ER_* code
    int system_error = 0;          // errno behind it, 0 when none
    bool unreadable_file = false;  // the file is missing or could not be read, rather than damaged
    bool io_error = false;         // the file did not open as a regular file; `reason` is the IoError's message
    std::string reason;            // libzip's wording, or the IoError's message
};

// A member read in full, or why it was not.
struct MemberRead {
    enum class Status {
        ok,
        failed,            // libzip could not stat, open or inflate the member; `error` says why
        declared_too_big,  // the member states a size above the cap; `declared` holds it
        too_big,           // the member delivered more than the cap before it ended
    };
    Status status = Status::failed;
    std::string content;  // ok: the member's bytes
    std::string error;
    uint64_t declared = 0;
};

class Archive {
public:
    // Opens `path` read-only; an Archive that holds nothing (false) when it does not open, with
    // the reason in `failure` when one is given. Only a regular file is opened (core::RegularFile):
    // a FIFO or a link to a device is refused at once rather than waited on or read without end.
    static Archive open(const std::filesystem::path& path, OpenFailure* failure = nullptr);

    Archive() = default;
    ~Archive();
    Archive(Archive&& other) noexcept;
    Archive& operator=(Archive&& other) noexcept;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    explicit operator bool() const { return m_zip != nullptr; }

    // The index of the member named `name`, or nothing.
    std::optional<uint64_t> locate(std::string_view name) const;

    // What to do with the size a member states.
    enum class Reserve {
        none,      // collect the data as it arrives: a member that lies costs no more than it gives
        declared,  // reserve the stated size (already checked against the cap) up front
    };

    // Member `index` in full. A stated size above `max_size` is refused before anything is
    // inflated, and so is data past `max_size` as it arrives.
    MemberRead read(uint64_t index, uint64_t max_size, Reserve reserve = Reserve::none) const;

private:
    explicit Archive(::zip* zip) : m_zip(zip) {}
    ::zip* m_zip = nullptr;
};

}  // namespace korvane_agent::archive
