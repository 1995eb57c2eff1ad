#include "simulator/record/HistoryReplay.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "simulator/soap/SoapMessages.h"

namespace storesim {

namespace {

std::string HeaderValue(const std::string& block, const std::string& name) {
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t end = std::min(block.find('\n', at), block.size());
    const std::string line = block.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value.substr(std::min(value.find_first_not_of(' '), value.size()));
    }
    at = end + 1;
  }
  return {};
}

}  // namespace

std::vector<RecordedExchange> ExchangesOfHistory(const std::vector<history::HistoryEntry>& entries, std::size_t& left) {
  std::vector<RecordedExchange> out;
  left = 0;
  for (const history::HistoryEntry& entry : entries) {
    const auto op = FindOperation(entry.row.function);
    const qor::ExchangeRecord& r = entry.record;
    if (!op || r.httpStatus < 100 || entry.replyCut) {
      ++left;
      continue;
    }
    RecordedExchange e;
    e.number = "history #" + std::to_string(entry.row.id);
    e.function = entry.row.function;
    e.argument = entry.argument;
    e.status = r.httpStatus;
    e.ms = r.elapsedMs;
    // The history keeps the answer document, and of a fault or an error
    // page only the text the caller was given: a fault is made again from
    // its code and that text.
    if (r.soapFault) {
      e.answer = BuildSoapFault({r.answerCode.find("Client") != std::string::npos ? FaultCode::Client : FaultCode::Server,
                                 entry.reply});
    } else if (r.httpStatus != 200) {
      e.answer = entry.reply;
      e.contentType = HeaderValue(r.replyHeaders, "Content-Type");
    } else {
      e.answer = BuildSoapAnswer(*op, entry.reply);
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool LooksLikeHistoryFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  char head[16] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(head, sizeof head) && std::string(head, sizeof head) == std::string("SQLite format 3\0", 16);
}

std::vector<RecordedExchange> ReadHistoryRecording(const std::string& path) {
  std::vector<history::HistoryEntry> entries;
  try {
    history::HistoryStore store(path);
    std::vector<history::HistoryRow> rows = store.Rows({}, -1, 0);
    // In the order they were kept: calls the same but for their token or
    // password are answered in that order.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const history::HistoryRow& row : rows)
      if (auto entry = store.Load(row.id)) entries.push_back(std::move(*entry));
  } catch (const std::exception& e) {
    throw RecordingError(path + ": not a history that can be read: " + e.what());
  }
  std::size_t left = 0;
  std::vector<RecordedExchange> out = ExchangesOfHistory(entries, left);
  if (out.empty()) throw RecordingError(path + ": the history holds no answered call to replay");
  return out;
}

}  // namespace storesim
