#pragma once
// The command line's ways of taking the battles out of the store and back in (`--export`,
// `--import`); what the two forms hold is in state/exchange.h. Both use the store named by the
// configuration file at `config_path`.

#include <optional>
#include <string>

#include "core/host.h"

namespace korvane_agent::agent {

// Writes every stored battle to `path` ("-": the standard output) in `format` ("csv" or "jsonl";
// nothing: "jsonl" when the path ends in ".jsonl", else "csv"). A file is written under a
// temporary name and renamed when complete, so a failure leaves no half file and an earlier file
// of that name as it was. Reads beside a running agent. Returns 0, 1 when the configuration, the
// store or the file fails (the message on the standard error stream), 2 for an unknown format.
int run_export(const core::Host& host, const std::string& config_path, const std::string& path,
               const std::optional<std::string>& format);

// Reads the jsonl form from `file` into the store, all of it or nothing, and reports on the
// standard error stream how many battles came in and how many the store had already. Refuses
// (status 1) while another agent holds the store; 1 also for a bad line (its number in the
// message), a file that cannot be read, or a failing store.
int run_import(const core::Host& host, const std::string& config_path, const std::string& file);

}  // namespace korvane_agent::agent
