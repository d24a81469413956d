#include "protocol/framing.h"

#include <algorithm>

namespace {
constexpr char kCr = '\r';
constexpr char kLf = '\n';
}  // namespace

LineFramer::LineFramer(size_t maxLineLength) : maxLineLength_(maxLineLength) {
  buffer_.reserve(maxLineLength_ + 1);
}

void LineFramer::Reset() {
  buffer_.clear();
  discarding_ = false;
  afterCr_ = false;
}

std::vector<FramedLine> LineFramer::Feed(std::string_view bytes) {
  std::vector<FramedLine> lines;
  Feed(bytes, lines);
  return lines;
}

void LineFramer::Feed(std::string_view bytes, std::vector<FramedLine>& lines) {
  for (const char c : bytes) {
    const bool afterCr = afterCr_;
    afterCr_ = c == kCr;
    if (c == kLf && afterCr) continue;  // second byte of a CR LF line end

    if (c == kCr) {
      if (discarding_) {
        discarding_ = false;
      } else {
        const bool lfBeforeCr = !buffer_.empty() && buffer_.back() == kLf;
        if (lfBeforeCr) buffer_.pop_back();  // LF CR line end
        lines.push_back(FramedLine{std::move(buffer_), false, lfBeforeCr});
        buffer_.clear();
        buffer_.reserve(maxLineLength_ + 1);
      }
      continue;
    }
    if (discarding_) continue;

    // A LF may still turn out to be the first byte of a LF CR line end, so it only counts
    // towards the limit once a byte other than CR follows it.
    const size_t textLength = c == kLf ? buffer_.size() : buffer_.size() + 1;
    if (textLength > maxLineLength_) {
      buffer_.resize(std::min(buffer_.size(), maxLineLength_));
      lines.push_back(FramedLine{std::move(buffer_), true});
      buffer_.clear();
      discarding_ = true;
      continue;
    }
    buffer_.push_back(c);
  }
}
