#pragma once
// The player's battles out of the store and back in.
//
// Out, in one of two forms:
//   - csv: the journal (one line per battle, newest first, the journal row's keys as the header),
//     for a spreadsheet: UTF-8 with a byte order mark (without it spreadsheets read Cyrillic
//     names as another code page), lines ended by CR LF, a field quoted when it holds a comma, a
//     quote, CR or LF, quotes inside doubled. A text is written as it is, null as an empty field,
//     numbers and true/false as JSON writes them, arrays and objects (medals, platoon, targets,
//     enemy clans) as their JSON text.
//   - jsonl: one JSON object per line per battle, in the order the battles were stored (the
//     insights count in that order): {"arena_unique_id", "status", "source_file",
//     "discovered_at", "payload"}, the payload being the stored upload payload, record and all.
// Battles are read one at a time and written as they come, so the history never sits in memory
// whole. A row whose payload the journal cannot read (not JSON, no record) is left out of both.
//
// In: the jsonl form, read line by line into the store in one transaction. A battle keeps its
// discovery time and source file and comes in as sent, or as rejected when it was rejected,
// so that nothing is uploaded a second time from the new store. A battle whose id the store
// holds already is skipped and left as it is: the id is the battle's identity everywhere in the
// store. A line that is not such an object ends the import with its number, and nothing of the
// file is kept.
//
// Thread safety: any thread. An export reads on a read connection of its own, in one read
// transaction, so it sees the store as it was when it began and never holds up the scan or the
// uploader; an import holds the store's lock and the file's write lock until it ends.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvane_agent/state/store.h"

namespace korvane_agent::state {

enum class ExportFormat { csv, jsonl };

// The format named `name` ("csv" or "jsonl"); nothing for any other name.
std::optional<ExportFormat> export_format(std::string_view name);
// "csv" or "jsonl": the format's name and its file suffix.
const char* format_name(ExportFormat format);
// The media type of an export's body.
const char* export_content_type(ExportFormat format);

// Receives the export piece by piece; answers false to stop it (the reader has gone).
using ExportSink = std::function<bool(std::string_view piece)>;

struct ExportCount {
    std::size_t battles = 0;  // battles written
    bool complete = true;     // false when the sink stopped it
};

// Writes every battle of `store` in `format` to `sink`, in pieces of some tens of kilobytes.
// Throws StoreClosed, StoreError.
ExportCount export_battles(Store& store, ExportFormat format, const ExportSink& sink);

// A line of an import that cannot be taken; what() names the line (counted from 1) and the fault.
class ImportError : public std::runtime_error {
public:
    ImportError(std::size_t line, const std::string& fault);
    std::size_t line() const { return m_line; }

private:
    std::size_t m_line;
};

// Reads the jsonl form from `in` into `store` (see above). Blank lines are passed over, and a byte
// order mark before the first line and a CR before a line's end are allowed. Throws ImportError
// (nothing imported), StoreClosed, StoreError.
AddedBattles import_battles(Store& store, std::istream& in);

}  // namespace korvane_agent::state
