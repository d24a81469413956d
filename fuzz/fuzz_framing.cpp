// Line framing, field reading, the command and reply parsers and the wire text conversion on
// arbitrary bytes from a peer. Besides crashes it checks the properties the network side
// relies on: the lines do not depend on how the bytes were cut into receives, a line never
// holds a line end or more than the framer's limit, fields put back together give the line,
// the line written for a parsed command or reply means that same value again, and the
// Latin-1 to UTF-8 conversion is lossless.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/latin1.h"
#include "fuzz/fuzz_check.h"
#include "protocol/commands.h"
#include "protocol/fields.h"
#include "protocol/framing.h"
#include "protocol/replies.h"

namespace {

// Feeds the bytes in pieces whose lengths come from `cuts` (cycled), as receives would.
std::vector<FramedLine> FeedInPieces(size_t maxLineLength, std::string_view bytes,
                                     std::string_view cuts) {
  LineFramer framer(maxLineLength);
  std::vector<FramedLine> lines;
  size_t next = 0;
  while (!bytes.empty()) {
    const size_t length =
        cuts.empty() ? 1 : static_cast<unsigned char>(cuts[next++ % cuts.size()]) % 17 + 1;
    framer.Feed(bytes.substr(0, length), lines);
    bytes.remove_prefix(std::min(length, bytes.size()));
  }
  return lines;
}

// A text with a line break or a CR cannot be written back as it stands: the line carries a
// line break as the backslash-n escape and drops a CR.
bool TextOneLine(const Command& command) {
  const auto* text = std::get_if<command::ShowText>(&command);
  return !text || text->text.find_first_of("\r\n") == std::string::npos;
}

// Both parsers take any text; what they make of it is written back as a line that means the
// same value and stays one line on the wire.
void CheckParsers(std::string_view line) {
  const Command command = ParseCommand(line);
  if (line.empty()) FUZZ_CHECK(std::holds_alternative<command::Ignored>(command));
  const std::string commandLine = CommandLine(command);
  if (line.find('\r') == std::string_view::npos) {
    FUZZ_CHECK(commandLine.find('\r') == std::string::npos);
  }
  if (TextOneLine(command)) FUZZ_CHECK(ParseCommand(commandLine) == command);

  if (const std::optional<int32_t> sessionId = ParseImageIdentification(line)) {
    FUZZ_CHECK(ParseImageIdentification(message::ImageIdentification(*sessionId)) == sessionId);
  }

  const Reply parsedReply = ParseReply(line);
  const std::string replyLine = ReplyLine(parsedReply);
  FUZZ_CHECK(ParseReply(replyLine) == parsedReply);
  // A reply with a code reads its code from field 1 like every other field.
  if (FieldIsNumeric(line, 1)) {
    FUZZ_CHECK(!std::holds_alternative<reply::NoCode>(parsedReply));
    FUZZ_CHECK(!std::holds_alternative<reply::Ok>(parsedReply));
    FUZZ_CHECK(!std::holds_alternative<reply::Kill>(parsedReply));
  }
}

void CheckLine(const FramedLine& line, size_t maxLineLength) {
  FUZZ_CHECK(line.text.size() <= maxLineLength);
  FUZZ_CHECK(line.text.find('\r') == std::string::npos);
  if (line.overLong) return;

  const size_t count = FieldCount(line.text);
  std::string joined;
  for (size_t i = 1; i <= count; ++i) {
    if (i > 1) joined += kFieldSeparator;
    joined += Field(line.text, i);
    // A field that does not start with a number reads as 0.
    if (!FieldIsNumeric(line.text, i)) FUZZ_CHECK(NumberField(line.text, i) == 0);
  }
  FUZZ_CHECK(joined == line.text);
  FUZZ_CHECK(Field(line.text, 0).empty());
  FUZZ_CHECK(Field(line.text, count + 1).empty());
  FUZZ_CHECK(NumberField(line.text, count + 1) == 0);

  CheckParsers(line.text);
  CheckParsers(Latin1ToUtf8(line.text));  // as the server hands its lines on
}

void CheckFraming(size_t maxLineLength, std::string_view bytes, std::string_view cuts) {
  LineFramer whole(maxLineLength);
  const std::vector<FramedLine> lines = whole.Feed(bytes);
  FUZZ_CHECK(FeedInPieces(maxLineLength, bytes, {}) == lines);
  FUZZ_CHECK(FeedInPieces(maxLineLength, bytes, cuts) == lines);
  for (const FramedLine& line : lines) CheckLine(line, maxLineLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The cut lengths are taken from the input's tail so that the fuzzer controls them too.
  const std::string_view cuts = bytes.substr(bytes.size() / 2);
  CheckFraming(LineFramer::kDefaultMaxLineLength, bytes, cuts);
  CheckFraming(8, bytes, cuts);  // a short limit reaches the over-long paths often

  CheckParsers(bytes);  // unframed, with line ends and all

  const std::string utf8 = Latin1ToUtf8(bytes);
  FUZZ_CHECK(IsValidUtf8(utf8));
  FUZZ_CHECK(Utf8ToLatin1(utf8) == bytes);
  // Arbitrary bytes taken as UTF-8 convert without failing, to characters the wire carries.
  const std::string latin1 = Utf8ToLatin1(bytes);
  FUZZ_CHECK(latin1.size() <= bytes.size());
  return 0;
}
