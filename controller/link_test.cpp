#include "controller/link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "base/clock.h"

namespace {

constexpr int kWaitMs = 5000;  // every wait in these tests ends by this deadline

// Owns one descriptor and closes it when destroyed or Reset; -1 means none. Declaring the move
// members removes the copies, so only one Fd ever closes a given descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The descriptor held so far is closed before the other's is taken, and the other is left at -1
  // so its destructor closes nothing.
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// True only when poll reports the one descriptor ready within timeoutMs; ready includes a hang-up
// or error, and both a timeout (0) and a poll failure (-1) give false.
bool WaitReadable(int fd, int timeoutMs = kWaitMs) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) == 1;
}

// A listening socket on 127.0.0.1 with an ephemeral port.
class LoopbackServer {
 public:
  // The zeroed address leaves the port at 0, so bind lets the kernel choose a free port, which
  // getsockname then reads back; backlog goes straight to listen, and the connect time-out test
  // passes 0.
  explicit LoopbackServer(int backlog = 8) : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listener_.Get(), backlog), 0);
    getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  uint16_t Port() const { return port_; }
  // The command port whose image port (command port + 1) is this server.
  uint16_t AsImagePortOf() const { return static_cast<uint16_t>(port_ - 1); }

  // Waits up to kWaitMs for a pending connection and returns an empty Fd when none comes, so a
  // test fails on its later checks instead of blocking in accept.
  Fd Accept() {
    if (!WaitReadable(listener_.Get())) return Fd();
    return Fd(accept(listener_.Get(), nullptr, nullptr));
  }

 private:
  Fd listener_;
  uint16_t port_ = 0;
};

// Reads from fd until the bytes end with terminator or the deadline passes.
std::string ReadUntil(int fd, std::string_view terminator) {
  // Bytes pile up across reads, so a terminator split over two recv calls is still found at the
  // end.
  std::string bytes;
  const int64_t deadline = SystemClock().NowMs() + kWaitMs;
  // Ends on the terminator, at the deadline, or below when the peer closes or recv fails (count <=
  // 0).
  while (!bytes.ends_with(terminator) && SystemClock().NowMs() < deadline) {
    // Short 100 ms waits keep the deadline checked even when nothing arrives.
    if (!WaitReadable(fd, 100)) continue;
    char buffer[256];
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    bytes.append(buffer, static_cast<size_t>(count));
  }
  return bytes;
}

void WriteAll(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; the assertion
  // requires each piece to go out in one send call.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// The next reply line, waiting for it up to the deadline.
std::optional<std::string> NextReply(SocketConnection& connection, const LinkTrace& trace = {}) {
  const int64_t deadline = SystemClock().NowMs() + kWaitMs;
  while (SystemClock().NowMs() < deadline) {
    // A line already held or newly readable is returned at once; only when none is ready does it
    // wait up to 100 ms for more bytes.
    if (auto line = connection.ReadReplyLine(trace)) return line;
    WaitReadable(connection.Fd(), 100);
  }
  return std::nullopt;
}

struct Pair {
  SocketConnection client;
  Fd server;
};

// The connect comes first so that Accept finds it queued; when the connect fails, server stays an
// empty Fd.
Pair ConnectedPair(LoopbackServer& server) {
  Pair pair;
  pair.client = OpenCommandConnection("127.0.0.1", server.Port());
  pair.server = server.Accept();
  return pair;
}

// Fills width * height pixels of one colour (490 x 276 gives 135240 pixels, 405720 RGB bytes) and
// compresses them with 4:2:0 subsampling at quality 80. tjCompress2 allocates the output because
// jpeg starts null; it is copied out, then freed with tjFree.
std::vector<uint8_t> EncodeJpeg(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
  std::vector<uint8_t> rgb;
  for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {red, green, blue});
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(encoder, rgb.data(), width, width * 3, height, TJPF_RGB, &jpeg, &size,
                        TJSAMP_420, 80, 0),
            0);
  std::vector<uint8_t> bytes(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(encoder);
  return bytes;
}

// A view without a copy, so EXPECT_EQ can compare and print byte vectors as text and substr can
// cut them.
std::string_view AsText(const std::vector<uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ---------------------------------------------------------------------------------------

TEST(Link, ImageConnectionIdentifiesItselfWithTheSessionId) {
  LoopbackServer server;
  SocketConnection image = OpenImageConnection("127.0.0.1", -12345, server.AsImagePortOf());
  ASSERT_TRUE(image.IsOpen());
  const Fd accepted = server.Accept();
  EXPECT_EQ(ReadUntil(accepted.Get(), "\r\n"), "IMG-MAGIC_Number:-12345\r\n");
}

TEST(Link, ConnectsByHostName) {
  LoopbackServer server;
  Pair pair;
  pair.client = OpenCommandConnection("localhost", server.Port());
  ASSERT_TRUE(pair.client.IsOpen());
  pair.server = server.Accept();
  ASSERT_TRUE(pair.client.SendMessage("1"));
  EXPECT_EQ(ReadUntil(pair.server.Get(), "\r\n"), "1\r\n");
}

TEST(Link, SendMessageWritesLatin1WithCrLf) {
  LoopbackServer server;
  Pair pair = ConnectedPair(server);
  ASSERT_TRUE(pair.client.IsOpen());
  // The message is UTF-8; on the wire ü and ß become the single Latin-1 bytes FC and DF, and the
  // euro sign, which has no Latin-1 code, is left out.
  ASSERT_TRUE(pair.client.SendMessage("2#0#FFFFFF#\"Gr\u00fc\u00dfe \u20ac\""));
  EXPECT_EQ(ReadUntil(pair.server.Get(), "\r\n"),
            "2#0#FFFFFF#\"Gr\xfc\xdf"
            "e \"\r\n");
}

TEST(Link, SendBytesWritesRawBytes) {
  LoopbackServer server;
  Pair pair = ConnectedPair(server);
  const uint8_t bytes[] = {0xFF, 0xD8, 0x00, '\r', '\n'};
  EXPECT_EQ(pair.client.SendBytes(bytes), 5);
  // The NUL in the middle needs the length constructor; built from a C string the expected bytes
  // would stop at the D8.
  EXPECT_EQ(ReadUntil(pair.server.Get(), "\r\n"), std::string("\xFF\xD8\0\r\n", 5));
}

TEST(Link, RepliesAreFramedAcrossSplitWrites) {
  LoopbackServer server;
  Pair pair = ConnectedPair(server);
  // Lines end with LF CR, and the pieces cut across them: the CR of the first line starts the
  // second piece, "253#1#23" spans two pieces, and the Latin-1 byte FC of the last line comes back
  // as UTF-8 ü.
  const char* const pieces[] = {"4#0#1\n", "\r253#1#2", "3\n\rOK\n\r", "\n\r253#4#Gr\xfc", "\n\r"};
  std::vector<std::string> lines;
  for (const char* piece : pieces) {
    WriteAll(pair.server.Get(), piece);
    // Each piece must have arrived before the reading, so that every cut reaches the reader as a
    // separate read.
    ASSERT_TRUE(WaitReadable(pair.client.Fd()));
    while (auto line = pair.client.ReadReplyLine({})) lines.push_back(*line);
  }
  while (lines.size() < 5) {  // in case a piece reached the socket in two parts
    const auto line = NextReply(pair.client);
    if (!line) break;
    lines.push_back(*line);
  }
  // The empty line is what is left of "OK" LF CR LF CR; passing over it is the caller's part.
  EXPECT_EQ(lines, (std::vector<std::string>{"4#0#1", "253#1#23", "OK", "", "253#4#Gr\u00fc"}));
}

TEST(Link, LinesOfOneReadAreHandedOutOneAtATime) {
  LoopbackServer server;
  Pair pair = ConnectedPair(server);
  // Two whole lines in one write, to check that the second is held back for a later call.
  WriteAll(pair.server.Get(), "4#0#0\n\r254#4\n\r");
  EXPECT_EQ(NextReply(pair.client), "4#0#0");
  // The second line is already held, so a reply counts as waiting without new bytes.
  EXPECT_EQ(pair.client.ReplyWaiting(), ReplyState::DataWaiting);
  EXPECT_EQ(pair.client.ReadReplyLine({}), "254#4");
  EXPECT_EQ(pair.client.ReplyWaiting(), ReplyState::Nothing);
  EXPECT_EQ(pair.client.ReadReplyLine({}), std::nullopt);
}

TEST(Link, OverLongReplyIsDroppedAndTheNextOneDelivered) {
  LoopbackServer server;
  Pair pair = ConnectedPair(server);
  // The 2000-byte line is to be dropped, and reading picks up at its terminator so the next line
  // arrives whole.
  WriteAll(pair.server.Get(), std::string(2000, 'x') + "\n\r1#PING\n\r");
  EXPECT_EQ(NextReply(pair.client), "1#PING");
}

TEST(Link, TracesReceivedBytesAndLinesByServiceLevel) {
  struct Case {
    int serviceLevel;
    std::vector<std::string> expected;
  };
  // Level 1 traces nothing, level 2 only the finished line with its terminator, and level 3 also
  // each received byte as its decimal code: 49 '1', 35 '#', 80 'P', 10 LF, 13 CR.
  const Case cases[] = {
      {1, {}},
      {2, {"RECEIVE # STRING: 1#P\n\r"}},
      {3,
       {"RECEIVE # CHAR: 49", "RECEIVE # CHAR: 35", "RECEIVE # CHAR: 80", "RECEIVE # CHAR: 10",
        "RECEIVE # CHAR: 13", "RECEIVE # STRING: 1#P\n\r"}},
  };
  for (const Case& c : cases) {
    LoopbackServer server;
    Pair pair = ConnectedPair(server);
    std::vector<std::string> traced;
    const LinkTrace trace{c.serviceLevel,
                          [&traced](std::string_view line) { traced.emplace_back(line); }};
    WriteAll(pair.server.Get(), "1#P\n\r");
    EXPECT_EQ(NextReply(pair.client, trace), "1#P");
    EXPECT_EQ(traced, c.expected) << "service level " << c.serviceLevel;
  }
}

// A line that ends with CR LF: the LF behind the CR belongs to no line and is no character
// of the trace.
TEST(Link, ByteAfterTheCrIsNotTracedAsACharacter) {
  LoopbackServer server;
  Pair pair = ConnectedPair(server);
  std::vector<std::string> traced;
  const LinkTrace trace{3, [&traced](std::string_view line) { traced.emplace_back(line); }};
  WriteAll(pair.server.Get(), "4#0#1\r\n");
  EXPECT_EQ(NextReply(pair.client, trace), "4#0#1");
  // The codes are '4' 52, '#' 35, '0' 48, '1' 49 and CR 13; the LF that follows appears neither as
  // a character nor in the traced line.
  EXPECT_EQ(traced, (std::vector<std::string>{"RECEIVE # CHAR: 52", "RECEIVE # CHAR: 35",
                                              "RECEIVE # CHAR: 48", "RECEIVE # CHAR: 35",
                                              "RECEIVE # CHAR: 49", "RECEIVE # CHAR: 13",
                                              "RECEIVE # STRING: 4#0#1\r"}));
}

TEST(Link, ReplyWaitingTellsNothingDataAndClosedApart) {
  LoopbackServer server;
  Pair pair = ConnectedPair(server);
  // A freshly opened connection with nothing sent reports Nothing, not Closed.
  EXPECT_EQ(pair.client.ReplyWaiting(), ReplyState::Nothing);
  WriteAll(pair.server.Get(), "1#PING\n\r");
  ASSERT_TRUE(WaitReadable(pair.client.Fd()));
  EXPECT_EQ(pair.client.ReplyWaiting(), ReplyState::DataWaiting);
  EXPECT_EQ(pair.client.ReadReplyLine({}), "1#PING");
  // Closing the peer brings the client to end of stream, which poll reports as readable.
  pair.server.Reset();
  ASSERT_TRUE(WaitReadable(pair.client.Fd()));
  EXPECT_EQ(pair.client.ReplyWaiting(), ReplyState::Closed);

  // A connection never opened reports Closed, gives no line and refuses to send.
  SocketConnection none;
  EXPECT_EQ(none.ReplyWaiting(), ReplyState::Closed);
  EXPECT_EQ(none.ReadReplyLine({}), std::nullopt);
  EXPECT_FALSE(none.SendMessage("1"));
}

TEST(Link, ConnectToAClosedPortFails) {
  // The listener closes at the end of this scope, so its port refuses connects afterwards.
  uint16_t port = 0;
  {
    LoopbackServer gone;
    port = gone.Port();
  }
  EXPECT_FALSE(OpenCommandConnection("127.0.0.1", port).IsOpen());
  // An empty host name fails as well.
  EXPECT_FALSE(OpenCommandConnection("", port).IsOpen());
  // port - 1 makes the image connection aim at the same closed port.
  EXPECT_FALSE(OpenImageConnection("127.0.0.1", 1, static_cast<uint16_t>(port - 1)).IsOpen());
}

TEST(Link, AHostNameThatDoesNotResolveFails) {
  LoopbackServer server;
  // The reserved .invalid domain never resolves.
  EXPECT_FALSE(OpenCommandConnection("no-such-host.invalid", server.Port(), 2000).IsOpen());
  // The look-up that failed leaves the next connect working.
  EXPECT_TRUE(OpenCommandConnection("localhost", server.Port()).IsOpen());
}

TEST(Link, ConnectGivesUpAtItsTimeOut) {
  // A listener with a full backlog leaves further connects unanswered.
  LoopbackServer server(0);
  std::vector<SocketConnection> queued;
  bool timedOut = false;
  // Connects that still fit the queue are kept open in queued so they go on filling it; the loop
  // ends when one gets no answer within 200 ms, or after 8 tries.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    SocketConnection attempt = OpenCommandConnection("127.0.0.1", server.Port(), 200);
    if (attempt.IsOpen()) {
      queued.push_back(std::move(attempt));
    } else {
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut);
}

TEST(Link, WritingToAServerThatWentAwayFailsWithoutEndingTheProgram) {
  // The default action of SIGPIPE would end this test program if a write raised it.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  LoopbackServer server;
  Pair pair = ConnectedPair(server);
  pair.server.Reset();

  bool failed = false;
  const int64_t deadline = SystemClock().NowMs() + kWaitMs;
  // After the peer closes, a first send can still succeed, since the reset comes only as an answer
  // to that data; the loop sends until one fails or the deadline passes.
  while (!failed && SystemClock().NowMs() < deadline) {
    failed = !pair.client.SendMessage("254#1");
    if (!failed) WaitReadable(pair.client.Fd(), 10);  // lets the server's reset arrive
  }
  EXPECT_TRUE(failed);
  const uint8_t byte = 0;
  // SendBytes reports the failure as -1 instead of a count.
  EXPECT_EQ(pair.client.SendBytes(std::span(&byte, 1)), -1);
  // Puts back the handler that was in place before the test.
  std::signal(SIGPIPE, previous);
}

TEST(Link, SessionIdIsTheLowWordOfTheDrawAsSigned) {
  // The low 32 bits are read as a signed number: 2147483648 (2^31) gives the lowest int32,
  // 4294967295 gives -1 and 2^32 + 5 gives 5. The lowest int32 is written -2147483647 - 1 because
  // 2147483648 is no int literal.
  EXPECT_EQ(SessionIdFromDraw(987654321), 987654321);
  EXPECT_EQ(SessionIdFromDraw(2147483648), -2147483647 - 1);
  EXPECT_EQ(SessionIdFromDraw(4294967295), -1);
  EXPECT_EQ(SessionIdFromDraw(4294967296 + 5), 5);
  EXPECT_EQ(SessionIdFromDraw(9999998887654321), 0x2D73F3B1);

  std::set<int32_t> seen;
  bool negative = false;
  bool positive = false;
  // Over 200 draws no id is 0, more than 190 differ and both signs appear, so a fixed or narrow
  // choice fails.
  for (int i = 0; i < 200; ++i) {
    const int32_t id = ChooseSessionId();
    EXPECT_NE(id, 0);
    seen.insert(id);
    negative = negative || id < 0;
    positive = positive || id > 0;
  }
  EXPECT_GT(seen.size(), 190u);
  EXPECT_TRUE(negative);
  EXPECT_TRUE(positive);
}

// ---------------------------------------------------------------------------------------
// Previews

class PreviewTest : public ::testing::Test {
 protected:
  // The image connection sends its identification line with session id 77 before any picture;
  // reading it off here leaves only picture bytes for the tests.
  void SetUp() override {
    image_ = OpenImageConnection("127.0.0.1", 77, server_.AsImagePortOf());
    ASSERT_TRUE(image_.IsOpen());
    peer_ = server_.Accept();
    ASSERT_EQ(ReadUntil(peer_.Get(), "\r\n"), "IMG-MAGIC_Number:77\r\n");
  }
  // release_ lets the writer leave its wait loop; the join comes before the members are destroyed,
  // so the thread never sends on a closed peer_ and no joinable std::thread is destroyed.
  void TearDown() override {
    release_ = true;
    if (writer_.joinable()) writer_.join();
  }

  // Writes bytes from another thread in pieces of pieceSize with a short pause between
  // them, stopping after `limit` bytes; the connection then stays open until the test ends.
  void WriteInPieces(std::vector<uint8_t> bytes, size_t pieceSize, size_t limit) {
    // The thread owns its copy of the bytes. Each step sends the smallest of pieceSize, what is
    // left and what the limit allows: 1000 bytes in pieces of 997 go out as 997 and 3. The 2 ms
    // pause makes the reader see several reads.
    writer_ = std::thread([this, bytes = std::move(bytes), pieceSize, limit] {
      for (size_t at = 0; at < std::min(limit, bytes.size()); at += pieceSize) {
        const size_t count = std::min({pieceSize, bytes.size() - at, limit - at});
        send(peer_.Get(), bytes.data() + at, count, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }

  // Declared before the connections, so it is built first and SetUp can connect to it.
  LoopbackServer server_;
  SocketConnection image_;
  Fd peer_;
  std::thread writer_;
  // Atomic because the test thread sets it while the writer thread reads it.
  std::atomic<bool> release_{false};
};

TEST_F(PreviewTest, ReceivesAPictureSentInPieces) {
  // A piece size of 997 does not divide the picture's size, so pieces end at odd places.
  const std::vector<uint8_t> jpeg = EncodeJpeg(490, 276, 200, 30, 30);
  WriteInPieces(jpeg, 997, jpeg.size());
  const auto received =
      image_.ReceivePreview(static_cast<int64_t>(jpeg.size()), kPreviewIdleLimitMs);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(AsText(*received), AsText(jpeg));

  const auto picture = DecodeJpeg(*received);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 490);
  EXPECT_EQ(picture->height, 276);
  ASSERT_EQ(picture->pixels.size(), 490u * 276u * 3u);
  // JPEG is lossy, so the first pixel's red and green only have to come within 8 of what was
  // encoded.
  EXPECT_NEAR(picture->pixels[0], 200, 8);
  EXPECT_NEAR(picture->pixels[1], 30, 8);
}

TEST_F(PreviewTest, ReceivesMoreThanOnePieceSize) {
  // Three full piece sizes and 123 bytes more, so the last piece is short; the bytes change from
  // one to the next, so a lost or doubled byte shows.
  std::vector<uint8_t> bytes(3 * kPreviewPieceSize + 123);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  WriteInPieces(bytes, 40000, bytes.size());
  const auto received =
      image_.ReceivePreview(static_cast<int64_t>(bytes.size()), kPreviewIdleLimitMs);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, bytes);
}

TEST_F(PreviewTest, GivesUpWhenTheServerStopsHalfway) {
  const std::vector<uint8_t> jpeg = EncodeJpeg(490, 276, 0, 0, 255);
  // Half the picture comes and the connection stays open: the receiving has to give up after its
  // idle limit instead of waiting.
  WriteInPieces(jpeg, 500, jpeg.size() / 2);
  EXPECT_EQ(image_.ReceivePreview(static_cast<int64_t>(jpeg.size()), kPreviewIdleLimitMs),
            std::nullopt);
}

TEST_F(PreviewTest, GivesUpWhenTheServerClosesHalfway) {
  const std::vector<uint8_t> jpeg = EncodeJpeg(490, 276, 0, 0, 255);
  // Here the peer closes after half the picture, so the connection reaches end of stream.
  WriteAll(peer_.Get(), AsText(jpeg).substr(0, jpeg.size() / 2));
  peer_.Reset();
  EXPECT_EQ(image_.ReceivePreview(static_cast<int64_t>(jpeg.size()), kPreviewIdleLimitMs),
            std::nullopt);
}

TEST_F(PreviewTest, RefusesImpossibleSizesWithoutReading) {
  WriteAll(peer_.Get(), "abc");
  ASSERT_TRUE(WaitReadable(image_.Fd()));
  // Zero, a negative size, one byte over kMaxPreviewSize and a huge size are each refused before
  // any byte is read.
  for (const int64_t size : {int64_t{0}, int64_t{-5}, kMaxPreviewSize + 1, int64_t{999999999999}}) {
    EXPECT_EQ(image_.ReceivePreview(size, kPreviewIdleLimitMs), std::nullopt) << size;
  }
  EXPECT_EQ(image_.DiscardWaitingBytes(), 3u);  // the refusals left the bytes where they were
}

TEST_F(PreviewTest, StaleBytesAreDiscardedBeforeTheNextPreview) {
  WriteAll(peer_.Get(), "tail of an abandoned preview");
  ASSERT_TRUE(WaitReadable(image_.Fd()));
  // The stale text is 28 bytes; a second call finds none left.
  EXPECT_EQ(image_.DiscardWaitingBytes(), 28u);
  EXPECT_EQ(image_.DiscardWaitingBytes(), 0u);
  WriteAll(peer_.Get(), "fresh");
  const auto received = image_.ReceivePreview(5, kPreviewIdleLimitMs);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(AsText(*received), "fresh");
}

TEST(DecodeJpeg, ReturnsNothingForWhatIsNotAWholePicture) {
  // The whole picture decodes; half of it, patterned bytes, the first two bytes and nothing at all
  // must each give no picture.
  const std::vector<uint8_t> jpeg = EncodeJpeg(64, 32, 10, 20, 30);
  ASSERT_TRUE(DecodeJpeg(jpeg).has_value());

  const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  std::vector<uint8_t> garbage(jpeg.size());
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 31 + 7);
  std::vector<uint8_t> headerOnly(jpeg.begin(), jpeg.begin() + 2);
  for (const auto& bytes : {cut, garbage, headerOnly, std::vector<uint8_t>{}}) {
    EXPECT_FALSE(DecodeJpeg(bytes).has_value()) << bytes.size() << " bytes";
  }
}

}  // namespace
