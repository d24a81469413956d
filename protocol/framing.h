#pragma once
// Cuts the byte stream of one connection into lines. A line ends with CR; the LF of the
// controller's CR LF and the LF of the server's LF CR are line-end bytes, not text, so both
// directions frame the same way. Bytes of an unfinished line are kept until its CR comes in a
// later receive, so messages that arrive together or split over receives all come out whole
// and in order.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A text command shows at most this many characters; the server cuts longer texts.
inline constexpr size_t kMaxTextCharacters = 255;

struct FramedLine {
  // The line without its line end (the CR, one LF directly before it). For an over-long line,
  // its first maxLineLength characters, for logging only.
  std::string text;
  // The line was longer than the framer's limit and is rejected whole. The framer reports it
  // once, as soon as the limit is passed, and then discards the rest up to the next CR.
  bool overLong = false;
  // The line ended with LF CR (a server's reply) rather than with a CR alone.
  bool lfBeforeCr = false;

  // The line as it came, with its line end: text + CR, or text + LF CR.
  std::string WithLineEnd() const { return text + (lfBeforeCr ? "\n\r" : "\r"); }

  bool operator==(const FramedLine&) const = default;
};


class LineFramer {
 public:
  // The longest valid command is a text command: "2#0#RRGGBB#", a quotation mark, a text of
  // up to 255 characters and a quotation mark. A peer that writes UTF-8 needs up to four
  // bytes per character, so the limit is set for that and still bounds what one line holds.
  static constexpr size_t kMaxBytesPerCharacter = 4;
  static constexpr size_t kTextCommandFrame = std::string_view("2#0#RRGGBB#\"\"").size();
  static constexpr size_t kDefaultMaxLineLength =
      kMaxTextCharacters * kMaxBytesPerCharacter + kTextCommandFrame;

  explicit LineFramer(size_t maxLineLength = kDefaultMaxLineLength);

  // Takes the bytes of one receive and appends every line they complete to `lines`, in order.
  // Memory held between calls never exceeds maxLineLength + 1 bytes.
  void Feed(std::string_view bytes, std::vector<FramedLine>& lines);
  std::vector<FramedLine> Feed(std::string_view bytes);

  // True while bytes of a line whose CR has not arrived yet are held (or, for an over-long
  // line, are being discarded).
  bool LinePending() const { return !buffer_.empty() || discarding_; }

  // True if c, fed next, is the LF of a CR LF line end: a byte of no line, which the framer
  // drops (receive traces leave it out as well).
  bool IsLineEndLf(char c) const { return c == '\n' && afterCr_; }

  // Forgets everything held, as for a new connection.
  void Reset();

  size_t MaxLineLength() const { return maxLineLength_; }

 private:
  size_t maxLineLength_;
  std::string buffer_;
  bool discarding_ = false;  // inside an over-long line, waiting for its CR
  bool afterCr_ = false;     // the previous byte was a CR, so a LF now is its line end
};
