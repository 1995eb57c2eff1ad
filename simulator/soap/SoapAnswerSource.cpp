#include "simulator/soap/SoapAnswerSource.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "simulator/soap/SoapMessages.h"
#include "simulator/soap/XmlSafe.h"

namespace storesim {

namespace {

// The sizes of answers lately sent: the same page asked for again (by many
// clients at once, say) is not written twice before its head can go out.
class SizeMemo final {
 public:
  std::optional<std::uint64_t> Find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = sizes_.find(key);
    if (it == sizes_.end()) return std::nullopt;
    return it->second;
  }
  void Keep(const std::string& key, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    if (sizes_.size() >= kEntries) sizes_.clear();
    sizes_.emplace(key, size);
  }

 private:
  static constexpr std::size_t kEntries = 64;
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> sizes_;
};

SizeMemo& Memo() {
  static SizeMemo memo;
  return memo;
}

class Source final : public http::BodySource {
 public:
  Source(Operation op, std::shared_ptr<AnswerParts> parts)
      : start_(SoapAnswerStart(op)), end_(SoapAnswerEnd(op)), parts_(std::move(parts)) {}

  void Prepare() override {
    const std::string& key = parts_->Identity();
    if (const auto known = Memo().Find(key)) {
      size_ = *known;
      return;
    }
    // The length goes first, in the head: one pass that writes and forgets.
    size_ = start_.size() + end_.size();
    std::string part;
    while (parts_->Next(part, kPartBytes)) {
      size_ += EscapedTextSize(part);
      part.clear();
    }
    parts_->Rewind();
    Memo().Keep(key, size_);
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
