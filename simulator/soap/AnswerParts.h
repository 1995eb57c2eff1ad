#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "simulator/soap/AnswerWriter.h"

namespace storesim {

// An answer document made a part at a time: the records of a replication
// page are written only as they are asked for, so that a big page never sits
// whole in memory. Needs no lock of the store: what it reads was copied.
class AnswerParts final {
 public:
  using RecordWriter = std::function<void(AnswerWriter&, std::uint64_t)>;

  // head, then write(n) for n from first to last, then tail. `variant`
  // holds whatever else the records depend on (the merges they show).
  AnswerParts(std::string head, std::uint64_t first, std::uint64_t last, std::string tail, RecordWriter write,
              std::string variant = {});

  // Appends the next part (some records, about `want` bytes) to out; false
  // when the document is over.
  bool Next(std::string& out, std::size_t want);
  // Back to the start, to write the document again.
  void Rewind();
  // The whole document at once.
  std::string Joined();
  // Equal for two answers only when their documents are the same.
  const std::string& Identity() const { return identity_; }

 private:
  std::string head_, tail_, identity_;
  std::uint64_t first_, last_, next_;
  RecordWriter write_;
  int stage_ = 0;  // head, records, tail, over
};

// A store's answer: the document, or its parts.
struct StoreAnswer {
  StoreAnswer() = default;
  StoreAnswer(std::string d) : document(std::move(d)) {}  // a plain answer is its document
  std::string document;
  std::shared_ptr<AnswerParts> parts;
};

}  // namespace storesim
