/*
 * Hands out one document as its head, batches of records and its tail, each Next call moving it on
 * until it is over, while Rewind starts it again so that it can be measured first and sent
 * afterwards.
 */
#include "simulator/soap/AnswerParts.h"

namespace storesim {

AnswerParts::AnswerParts(std::string head, std::uint64_t first, std::uint64_t last, std::string tail,
                         RecordWriter write, std::string variant)
    : head_(std::move(head)), tail_(std::move(tail)), first_(first), last_(last), next_(first),
      write_(std::move(write)) {
  // Records are made from their numbers alone, besides the variant.
  identity_ = head_ + '\n' + std::to_string(first) + '-' + std::to_string(last) + '\n' + tail_ + '\n' +
              std::move(variant);
}

bool AnswerParts::Next(std::string& out, std::size_t want) {
  switch (stage_) {
    case 0:
      out += head_;
      stage_ = 1;
      return true;
    case 1:
      if (next_ <= last_ && first_ <= last_) {
        // The size is checked before each record, so a part can pass want by its last record; the
        // spare 1024 bytes leave room for that.
        AnswerWriter w = AnswerWriter::Part(want + 1024);
        while (next_ <= last_ && w.Size() < want) write_(w, next_++);
        out += w.Take();
        return true;
      }
      // With first above last no record is written, and the tail follows in the same call.
      stage_ = 2;
      [[fallthrough]];
    case 2:
      out += tail_;
      stage_ = 3;
      return true;
    default:
      return false;
  }
}

void AnswerParts::Rewind() {
  next_ = first_;
  stage_ = 0;
}

std::string AnswerParts::Joined() {
  std::string out;
  Rewind();
  while (Next(out, 1 << 20)) {
  }
  return out;
}

}  // namespace storesim
