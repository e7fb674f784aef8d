// The one reader of ZIP archives over libzip (archive.h).

#include "korvane_agent/formats/archive.h"

#include <zip.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/fs.h"

namespace korvane_agent::archive {

namespace {

struct MemberCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

Archive Archive::open(const std::filesystem::path& path, OpenFailure* failure) {
    // Opened as a regular file first: libzip would wait forever on a FIFO and read a device to no
    // end, and opening by descriptor leaves no gap between the check and the read.
    core::RegularFile file;
    try {
        file = core::RegularFile::open(path);
    } catch (const core::IoError& refused) {
        if (failure != nullptr) {
            failure->code = ZIP_ER_OPEN;
            failure->system_error = errno;
            failure->unreadable_file = true;
            failure->reason = refused.what();
            failure->io_error = true;
        }
        return Archive();
    }
    int code = 0;
    zip_t* zip = zip_fdopen(file.descriptor(), 0, &code);
    if (zip != nullptr) {
        file.release();  // libzip owns the descriptor now
        return Archive(zip);
    }
    if (failure != nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        failure->code = code;
        failure->reason = zip_error_strerror(&error);
        failure->system_error = zip_error_code_system(&error);
        failure->unreadable_file = code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ;
        zip_error_fini(&error);
    }
    return Archive();
}

Archive::~Archive() {
    if (m_zip != nullptr) {
        zip_discard(m_zip);  // read-only: nothing to write back
    }
}

Archive::Archive(Archive&& other) noexcept : m_zip(std::exchange(other.m_zip, nullptr)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
    if (this != &other) {
        if (m_zip != nullptr) {
            zip_discard(m_zip);
        }
        m_zip = std::exchange(other.m_zip, nullptr);
    }
    return *this;
}

std::optional<uint64_t> Archive::locate(std::string_view name) const {
    if (m_zip == nullptr) {
        return std::nullopt;
    }
    zip_int64_t index = zip_name_locate(m_zip, std::string(name).c_str(), 0);
    if (index < 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(index);
}

MemberRead Archive::read(uint64_t index, uint64_t max_size, Reserve reserve) const {
    MemberRead out;
    zip_t* zip = m_zip;
    if (zip == nullptr) {
        return out;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip, index, 0, &stat) != 0) {
        out.error = zip_error_strerror(zip_get_error(zip));
        return out;
    }
    // The stated size is only a hint (a damaged archive may lie); the loop below enforces the cap
    // on what actually arrives.
    const bool sized = (stat.valid & ZIP_STAT_SIZE) != 0;
    if (sized && stat.size > max_size) {
        out.status = MemberRead::Status::declared_too_big;
        out.declared = stat.size;
        return out;
    }
    std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(zip, index, 0));
    if (!member) {
        out.error = zip_error_strerror(zip_get_error(zip));
        return out;
    }
    std::string content;
    if (sized && reserve == Reserve::declared) {
        content.reserve(static_cast<size_t>(stat.size));
    }
    char buffer[1 << 16];
    for (;;) {
        zip_int64_t got = zip_fread(member.get(), buffer, sizeof buffer);
        if (got < 0) {  // inflating failed or the checksum does not match
            out.error = zip_error_strerror(zip_file_get_error(member.get()));
            return out;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
        if (content.size() > max_size) {
            out.status = MemberRead::Status::too_big;
            return out;
        }
    }
    out.status = MemberRead::Status::ok;
    out.content = std::move(content);
    return out;
}

}  // namespace korvane_agent::archive
