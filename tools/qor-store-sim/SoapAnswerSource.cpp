#include "SoapAnswerSource.h"

#include "SoapMessages.h"
#include "XmlSafe.h"

namespace storesim {

namespace {

class Source final : public http::BodySource {
 public:
  Source(Operation op, std::shared_ptr<AnswerParts> parts)
      : start_(SoapAnswerStart(op)), end_(SoapAnswerEnd(op)), parts_(std::move(parts)) {
    // The length goes first, in the head: one pass that writes and forgets.
    size_ = start_.size() + end_.size();
    std::string part, escaped;
    while (parts_->Next(part, kPartBytes)) {
      escaped.clear();
      AppendEscapedText(escaped, part);
      size_ += escaped.size();
      part.clear();
    }
    parts_->Rewind();
  }

  std::uint64_t Size() const override { return size_; }

  void Next(std::string& piece, std::size_t want) override {
    piece.clear();
    while (piece.empty() && stage_ < 3) {
      if (stage_ == 0) {
        piece = start_;
        stage_ = 1;
      } else if (stage_ == 1) {
        part_.clear();
        // Escaping adds a little; ask for a bit less than wanted.
        if (parts_->Next(part_, want - want / 4)) {
          AppendEscapedText(piece, part_);
        } else {
          stage_ = 2;
        }
      } else {
        piece = end_;
        stage_ = 3;
      }
    }
  }

 private:
  static constexpr std::size_t kPartBytes = 256 * 1024;
  std::string start_, end_, part_;
  std::shared_ptr<AnswerParts> parts_;
  std::uint64_t size_ = 0;
  int stage_ = 0;
};

}  // namespace

std::shared_ptr<http::BodySource> SoapAnswerSource(Operation op, std::shared_ptr<AnswerParts> parts) {
  return std::make_shared<Source>(op, std::move(parts));
}

}  // namespace storesim
