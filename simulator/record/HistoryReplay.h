#pragma once

#include <string>
#include <vector>

#include "history/HistoryStore.h"
#include "simulator/record/Recording.h"

// History rows as a recording: what --replay HISTORY-FILE and the console's
// "Serve these rows" answer from.
namespace storesim {

// The entries that hold an answer (a reply kept whole, with an HTTP
// status), as exchanges to replay; `left` counts those that do not.
std::vector<RecordedExchange> ExchangesOfHistory(const std::vector<history::HistoryEntry>& entries, std::size_t& left);

// Every row of the history file at `path`, oldest first. RecordingError
// when it cannot be read or holds no row to replay.
std::vector<RecordedExchange> ReadHistoryRecording(const std::string& path);

// Whether `path` is an SQLite file (a history) rather than a recording folder.
bool LooksLikeHistoryFile(const std::string& path);

}  // namespace storesim
