/*
 * Drives a NetServer over real loopback sockets on a GMainContext of each test's own, with a
 * program runner that returns set output and a media store in a temporary directory. Peer is a
 * controller's non-blocking end, and the fixture's PumpUntil alternates running every ready source
 * of the context with draining every peer, so server and peers advance on one thread. Tests write
 * CR LF lines, split the LF CR replies with Replies, and check what the hooks recorded, the
 * display state and the server's counters. KeyedNetServerTest adds two keys, so every connection
 * first gets a challenge and must answer it.
 */
#include "server/net_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "protocol/access_proof.h"
#include "tests/support/temp_dir.h"

namespace {

// Hands back whatever `output` holds, whatever the arguments; a test sets it before the command
// that runs a program.
class FakeRunner final : public ProgramRunner {
 public:
  ProgramOutput Run(const std::vector<std::string>&) override { return output; }
  ProgramOutput output;
};

// A controller's end of a loopback connection. Never blocks: the server runs on the test's
// own thread, so every wait pumps the server's main context.
class Peer {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.1 when 0).
  explicit Peer(uint16_t port, uint32_t from = 0)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Binding to another 127.x address before connecting makes the server see that address as the
    // peer's, which the per-address cap and allowFrom tests rely on.
    if (from != 0) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(from);
      bind(fd_.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The connect runs while the socket is still blocking, so connected_ holds the outcome at once
    // (a refused port gives false); only afterwards does the socket become non-blocking for sends
    // and receives.
    connected_ =
        connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
  }
  bool connected() const { return connected_; }
  // A peer that stops reading lets the server's writes pile up in the socket.
  void StopReading() { reading_ = false; }
  int fd() const { return fd_.get(); }
  void Close() { fd_.Reset(); }

  // Writes as much as the socket takes now; returns the rest.
  std::string_view WriteSome(std::string_view bytes) {
    // MSG_NOSIGNAL makes a send on a connection the server has closed fail instead of raising
    // SIGPIPE in the test process; a full socket gives n < 0 and leaves all bytes to the caller.
    const ssize_t n = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) bytes.remove_prefix(static_cast<size_t>(n));
    return bytes;
  }
  void Drain() {
    // A peer that stops reading keeps received_ as it is and leaves the server's bytes in the
    // socket buffers until they fill.
    if (!reading_) return;
    char buffer[65536];
    for (;;) {
      // Reads until recv has nothing more (-1) or reports the server's close (0); once a close is
      // seen closedByServer_ stays true.
      const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedByServer_ = closedByServer_ || n == 0;
        return;
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
  }
  // The replies received so far: the texts in front of each LF CR.
  std::vector<std::string> Replies() const {
    std::vector<std::string> replies;
    size_t start = 0;
    // Text behind the last LF CR is not a reply yet: "1#PING\n\r4#0" gives {"1#PING"}, and
    // "OK\n\r\n\r" gives {"OK", ""}.
    for (size_t end; (end = received_.find("\n\r", start)) != std::string::npos; start = end + 2) {
      replies.push_back(received_.substr(start, end - start));
    }
    return replies;
  }
  const std::string& received() const { return received_; }
  bool closedByServer() const { return closedByServer_; }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  std::string received_;
  bool closedByServer_ = false;
  bool reading_ = true;
};

class NetServerTest : public ::testing::Test {
 protected:
  // A context of its own keeps the server's sources apart from the default context and lets the
  // test decide exactly when they run.
  NetServerTest() : context_(g_main_context_new()) {}
  ~NetServerTest() override {
    // The server goes first, then every source still ready is run, so nothing queued on the
    // context is left behind when it is released.
    server.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  // Opens the server on the first free pair of ports in a range of its own.
  void Start(LogFile& log, AccessConfig access = {}) {
    // Each hook records into a fixture member through `this`, which holds because the destructor
    // resets the server before any member goes.
    NetServerHooks hooks;
    hooks.reportError = [this](std::string_view text) { errors.emplace_back(text); };
    hooks.switchScreenMode = [this](uint8_t target) { screenModes.push_back(target); };
    hooks.quit = [this] { ++quits; };
    hooks.commandDone = [this] { ++commandsDone; };
    hooks.note = [this](std::string_view text) { notes.emplace_back(text); };
    // The previous server and its listening ports are gone before the new one is built and tries
    // ports, so tests that change `limits` and call Start again begin clean.
    server.reset();
    server = std::make_unique<NetServer>(display, media, programs, log, hooks, context_,
                                         std::move(access), limits);
    for (int attempt = 0; attempt < 200; ++attempt) {
      // Steps of 2 keep each attempt's pair (p, p + 1) clear of the previous pair; with pid 1000
      // the candidates are 27000, 27002 and so on, wrapping inside 20000 to 39999, while a failed
      // Open's error is cleared once a pair opens.
      const auto candidate = static_cast<uint16_t>(20000 + ((getpid() * 7 + attempt * 2) % 20000));
      if (server->Open(candidate)) {
        port = candidate;
        errors.clear();
        return;
      }
    }
    FAIL() << "no free port pair";
  }
  void SetUp() override { Start(noLog); }

  // An image connection goes to port + 1, the image server beside the command port.
  Peer& Connect(bool image = false, uint32_t from = 0) {
    peers.push_back(std::make_unique<Peer>(image ? port + 1 : port, from));
    EXPECT_TRUE(peers.back()->connected());
    return *peers.back();
  }

  // Runs the server until the condition holds; false after the deadline.
  bool PumpUntil(const std::function<bool()>& done, int64_t timeoutMs = 5000) {
    // The condition is checked before the deadline, so one that holds on the last pass still
    // counts; PumpUntil with a condition that is never true serves as a plain run of the server
    // for the given time.
    const int64_t deadline = SystemClock().NowMs() + timeoutMs;
    for (;;) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      for (auto& peer : peers) peer->Drain();
      if (done()) return true;
      if (SystemClock().NowMs() > deadline) return false;
      g_usleep(500);
    }
  }
  // Writes all bytes, running the server while the socket is full.
  void Send(Peer& peer, std::string_view bytes) {
    // The remaining bytes shrink through the captured reference, so each pass retries only what
    // the socket refused while the server reads between passes.
    ASSERT_TRUE(PumpUntil([&] {
      bytes = peer.WriteSome(bytes);
      return bytes.empty();
    }));
  }
  bool WaitForReplies(Peer& peer, size_t count, int64_t timeoutMs = 5000) {
    return PumpUntil([&] { return peer.Replies().size() >= count; }, timeoutMs);
  }
  // Sends the lines (each with CR LF) in one write and waits for `expected` replies.
  std::vector<std::string> Ask(Peer& peer, const std::string& lines, size_t expected) {
    Send(peer, lines);
    const size_t before = peer.Replies().size();
    EXPECT_TRUE(WaitForReplies(peer, before + expected)) << lines;
    std::vector<std::string> replies = peer.Replies();
    // Only the replies after those counted in `before` are returned, so earlier replies on the
    // same peer don't shift the comparison.
    return std::vector<std::string>(replies.begin() + static_cast<ptrdiff_t>(before),
                                    replies.end());
  }
  void MakePreview(size_t size) {
    // The pattern i * 7 cut to a byte gives a known picture that tests compare byte for byte with
    // what the image connection receives.
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    // Under the preview lock this sets the state of a new picture not yet sent: a higher
    // generation, held 1, sent 0; delivery or giving up later shows as held 0, sent 1.
    std::lock_guard<std::mutex> guard(display.preview.lock);
    display.preview.jpeg = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    display.preview.generation = display.preview.generation + 1;
    display.preview.held = 1;
    display.preview.sent = 0;
  }

  GMainContext* context_;
  DisplayContext display{SystemClock()};
  TempDir dir;
  int configWrites = 0;
  // `jobs` takes context_, which is set first because it is declared above; moving the
  // declarations would hand it an unset pointer.
  BackgroundJobs jobs{context_};
  // The saveConfig hook counts writes and reports success at once; upload tests read configWrites
  // as 1 for a finished upload and 0 for a failed or dropped one.
  MediaStore media{dir.path(), {}, [this] {
                     MediaStoreHooks hooks;
                     hooks.saveConfig = [this](std::function<void(bool)> done) {
                       ++configWrites;
                       done(true);
                     };
                     return hooks;
                   }(), jobs};
  FakeRunner programs;
  LogFile noLog;
  // Copied into the server by Start, so a test changes it and then calls Start again.
  NetServerLimits limits;
  std::unique_ptr<NetServer> server;
  uint16_t port = 0;
  std::vector<std::string> errors;
  std::vector<uint8_t> screenModes;
  int quits = 0;
  int commandsDone = 0;
  std::vector<std::string> notes;
  std::vector<std::unique_ptr<Peer>> peers;
};

// ---- access control ----

constexpr std::string_view kAccessKey = "front of house";
// Per the tests below, kAccessKey proves full rights (verdict "246#3#1") and kViewKey only
// watching rights (verdict "246#3#2").
constexpr std::string_view kViewKey = "stage-manager";

class KeyedNetServerTest : public NetServerTest {
 protected:
  void SetUp() override {
    AccessConfig access;
    access.keys = {std::string(kAccessKey), std::string(kViewKey)};
    Start(noLog, std::move(access));
  }
  // Waits for the challenge and returns its nonce.
  std::string Nonce(Peer& peer) {
    // On a keyed connection the challenge is the first reply; an unreadable one gives an empty
    // nonce and a failed expectation.
    EXPECT_TRUE(WaitForReplies(peer, 1));
    const std::vector<std::string> replies = peer.Replies();
    if (replies.empty()) return {};
    const std::optional<std::string> nonce = ChallengeNonce(replies.front());
    EXPECT_TRUE(nonce) << replies.front();
    return nonce.value_or("");
  }
  // Answers the peer's challenge with the proof of `key` and returns the server's verdict.
  std::string Prove(Peer& peer, std::string_view key) {
    // The proof is sent as "246#2#" followed by the proof; the verdict is the one reply that
    // follows.
    const std::string proof = AccessProof(key, Nonce(peer));
    const std::vector<std::string> replies = Ask(peer, "246#2#" + proof + "\r\n", 1);
    return replies.empty() ? "" : replies.back();
  }
};

// Kill, screen mode, text and ping sent before the answer each get "246#0" and change nothing; the
// same commands work after the right proof, and the nonce is 32 characters long.
TEST_F(KeyedNetServerTest, NothingIsCarriedOutBeforeTheRightAnswer) {
  Peer& peer = Connect();
  const std::string nonce = Nonce(peer);
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_EQ(Ask(peer, "2#0#FF0000#\"Hijack\"\r\n255#1\r\n249#2\r\n1\r\n", 4),
            (std::vector<std::string>{"246#0", "246#0", "246#0", "246#0"}));
  EXPECT_NE(display.live.text, "Hijack");
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(screenModes.empty());
  EXPECT_EQ(Ask(peer, "246#2#" + AccessProof(kAccessKey, nonce) + "\r\n", 1),
            std::vector<std::string>{"246#3#1"});
  EXPECT_EQ(Ask(peer, "1\r\n", 1), std::vector<std::string>{"1#PING"});
  Ask(peer, "2#0#FF0000#\"Welcome\"\r\n1\r\n", 1);
  EXPECT_EQ(display.live.text, "Welcome");
}

TEST_F(KeyedNetServerTest, EveryConnectionGetsItsOwnNonce) {
  Peer& first = Connect();
  Peer& second = Connect();
  const std::string a = Nonce(first);
  const std::string b = Nonce(second);
  EXPECT_NE(a, b);
  // A proof seen on one connection is refused on another.
  EXPECT_EQ(Ask(second, "246#2#" + AccessProof(kAccessKey, a) + "\r\n", 1),
            std::vector<std::string>{"246#3#0"});
}

// A proof of 64 zeros is wrong; the server closes no sooner than kRefusalCloseDelayMs after it,
// with 50 ms of slack for timer and clock steps.
TEST_F(KeyedNetServerTest, WrongAnswerIsRefusedAndTheConnectionClosedAfterAPause) {
  Peer& peer = Connect();
  Nonce(peer);
  const int64_t answeredAt = SystemClock().NowMs();
  EXPECT_EQ(Ask(peer, "246#2#" + std::string(64, '0') + "\r\n1\r\n", 1),
            std::vector<std::string>{"246#3#0"});
  ASSERT_TRUE(PumpUntil([&] { return peer.closedByServer(); }, 5000));
  EXPECT_GE(SystemClock().NowMs() - answeredAt, AccessGate::kRefusalCloseDelayMs - 50);
  // The ping behind the wrong answer was never carried out.
  EXPECT_EQ(peer.Replies(), (std::vector<std::string>{peer.Replies().front(), "246#3#0"}));
}

// With the view key, ping and the "4#0#10" query are answered, while screen mode, kill and text
// are each refused with "0#INCORRECT-CMD!".
TEST_F(KeyedNetServerTest, ViewKeyMayWatchButNotChange) {
  Peer& peer = Connect();
  EXPECT_EQ(Prove(peer, kViewKey), "246#3#2");
  EXPECT_EQ(Ask(peer, "1\r\n249#2\r\n255#1\r\n2#0#FF0000#\"x\"\r\n4#0#10\r\n", 5),
            (std::vector<std::string>{"1#PING", "0#INCORRECT-CMD!", "0#INCORRECT-CMD!",
                                      "0#INCORRECT-CMD!", "4#0#0"}));
  EXPECT_TRUE(screenModes.empty());
  EXPECT_EQ(quits, 0);
}

TEST_F(KeyedNetServerTest, PreviewsGoOnlyToAnImageConnectionThatProvedTheSameKey) {
  // A stranger's image connection identifies with the session id it saw on the network; its
  // identification is not carried out before an answer.
  Peer& stranger = Connect(true);
  // The stranger gets its challenge first; its identification line is then the second reply,
  // "246#0".
  Nonce(stranger);
  Send(stranger, "IMG-MAGIC_Number:777\r\n");
  ASSERT_TRUE(WaitForReplies(stranger, 2));
  EXPECT_EQ(stranger.Replies().back(), "246#0");

  Peer& command = Connect();
  ASSERT_EQ(Prove(command, kAccessKey), "246#3#1");
  // "248#777" ties this controller to session 777; "254#1" reports the preview's size, and "254#6"
  // is the reply when no fitting image connection exists.
  Send(command, "248#777\r\n");
  MakePreview(3000);
  EXPECT_EQ(Ask(command, "254#1\r\n", 1), std::vector<std::string>{"254#2#3000"});
  EXPECT_EQ(Ask(command, "254#3\r\n", 1), std::vector<std::string>{"254#6"});

  // An image connection that proved the view key is not this controller's either.
  Peer& viewer = Connect(true);
  ASSERT_EQ(Prove(viewer, kViewKey), "246#3#2");
  Send(viewer, "IMG-MAGIC_Number:777\r\n");
  // The identification gets no reply, so a fixed 50 ms run lets the server read it before the next
  // command.
  PumpUntil([] { return false; }, 50);  // the identification is read
  EXPECT_EQ(Ask(command, "254#3\r\n", 1), std::vector<std::string>{"254#6"});

  Peer& image = Connect(true);
  ASSERT_EQ(Prove(image, kAccessKey), "246#3#1");
  const size_t before = image.received().size();
  Send(image, "IMG-MAGIC_Number:777\r\n");
  PumpUntil([] { return false; }, 50);
  Send(command, "254#3\r\n");
  // Only the image connection that proved the access key and named session 777 gets the 3000
  // bytes; the other two stay below 200 bytes, their challenge lines alone.
  ASSERT_TRUE(PumpUntil([&] { return image.received().size() >= before + 3000; }));
  const size_t strangerBytes = stranger.received().size();
  const size_t viewerBytes = viewer.received().size();
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(stranger.received().size(), strangerBytes);
  EXPECT_EQ(viewer.received().size(), viewerBytes);
  EXPECT_LT(strangerBytes, 200u);  // challenge lines only, no picture
  EXPECT_LT(viewerBytes, 200u);
}

TEST_F(NetServerTest, AddressesOutsideAllowFromAreClosedAtOnceAndNotedOnce) {
  AccessConfig access;
  access.allowFrom = *ParseAddressList("127.0.0.3").list;
  Start(noLog, std::move(access));
  for (int i = 0; i < 3; ++i) {
    Peer& peer = Connect();
    Send(peer, "255#1\r\n");
    ASSERT_TRUE(PumpUntil([&] { return peer.closedByServer(); }));
    // A refused peer gets no byte, its "255#1" is never carried out, and three refusals of one
    // address give a single note naming it.
    EXPECT_TRUE(peer.received().empty());
  }
  EXPECT_EQ(server->CommandClientCount(), 0u);
  EXPECT_EQ(quits, 0);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("127.0.0.1"), std::string::npos) << notes[0];
}

// With no keys configured, neither server sends a challenge or anything else on connect.
TEST_F(NetServerTest, WithoutAKeyNothingIsSentOnConnect) {
  Peer& command = Connect();
  Peer& image = Connect(true);
  ASSERT_TRUE(PumpUntil(
      [&] { return server->CommandClientCount() == 1 && server->ImageClientCount() == 1; }));
  PumpUntil([] { return false; }, 50);
  EXPECT_TRUE(command.received().empty());
  EXPECT_TRUE(image.received().empty());
}

TEST_F(NetServerTest, PingIsAnsweredWithLfCr) {
  Peer& peer = Connect();
  Send(peer, "1\r\n");
  // Eight bytes: "1#PING" and the LF CR that ends every reply.
  ASSERT_TRUE(PumpUntil([&] { return peer.received().size() >= 8; }));
  EXPECT_EQ(peer.received(), "1#PING\n\r");
}

// One peer's large write is carried out a bounded number of lines per loop pass, so another
// peer's command in between is answered long before the burst is done.
TEST_F(NetServerTest, BurstOfOnePeerDoesNotHoldTheOthers) {
  Peer& flood = Connect();
  Peer& other = Connect();
  ASSERT_TRUE(PumpUntil([&] { return server->CommandClientCount() == 2; }));
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "1\r\n";
  // The 3000 burst bytes fit the socket buffer in one send, so the whole burst waits at the server
  // before it runs.
  ASSERT_TRUE(flood.WriteSome(burst).empty());
  ASSERT_TRUE(other.WriteSome("4#0#10\r\n").empty());
  const int64_t deadline = SystemClock().NowMs() + 5000;
  // One main-context pass at a time, instead of PumpUntil, so the flood's replies counted when the
  // other peer is answered show how few passes that took.
  while (other.Replies().empty() && SystemClock().NowMs() < deadline) {
    g_main_context_iteration(context_, FALSE);
    other.Drain();
  }
  ASSERT_EQ(other.Replies(), std::vector<std::string>{"4#0#0"});
  flood.Drain();
  EXPECT_LT(flood.Replies().size(), 200u);
  // The rest follows, all of it, in order.
  ASSERT_TRUE(WaitForReplies(flood, 1000));
  EXPECT_EQ(flood.Replies(), std::vector<std::string>(1000, "1#PING"));
}

TEST_F(NetServerTest, ConnectionsBeyondTheCapsAreClosedAtOnce) {
  server.reset();
  limits.maxConnections = 5;
  limits.maxConnectionsPerAddress = 3;
  LogFile log(Program::Server, 1, LocalTimeNow, dir.path());
  ASSERT_TRUE(log.OpenLog());
  Start(log);
  const uint32_t first = INADDR_LOOPBACK;      // 127.0.0.1
  const uint32_t second = INADDR_LOOPBACK + 1;  // 127.0.0.2
  for (int i = 0; i < 3; ++i) Connect(i == 2, first);
  ASSERT_TRUE(PumpUntil([&] { return server->CommandClientCount() + server->ImageClientCount() == 3; }));
  Peer& overAddress = Connect(false, first);
  ASSERT_TRUE(PumpUntil([&] { return overAddress.closedByServer(); }));
  EXPECT_EQ(server->RefusedConnections(), 1u);
  Peer& fromSecond = Connect(false, second);
  Connect(false, second);
  ASSERT_TRUE(PumpUntil([&] { return server->CommandClientCount() + server->ImageClientCount() == 5; }));
  Peer& overTotal = Connect(false, second);
  ASSERT_TRUE(PumpUntil([&] { return overTotal.closedByServer(); }));
  EXPECT_EQ(server->RefusedConnections(), 2u);
  EXPECT_EQ(Ask(fromSecond, "1\r\n", 1), std::vector<std::string>{"1#PING"});
  // A place that comes free is taken again.
  fromSecond.Close();
  ASSERT_TRUE(PumpUntil([&] { return server->CommandClientCount() + server->ImageClientCount() == 4; }));
  Peer& again = Connect(false, second);
  EXPECT_EQ(Ask(again, "1\r\n", 1), std::vector<std::string>{"1#PING"});
  const std::string logged = ReadWholeFile(log.path(), 1 << 20).value_or("");
  EXPECT_NE(logged.find("Connection limit reached"), std::string::npos) << logged;
}

TEST_F(NetServerTest, ConnectionThatSendsNothingIsClosedAfterTheIdleTime) {
  server.reset();
  // With a 300 ms idle time, pinging every 100 ms keeps the polling connection open while the
  // silent one is closed; the image connection stays open too.
  limits.idleTimeoutMs = 300;
  Start(noLog);
  Peer& silent = Connect();
  Peer& polling = Connect();
  Peer& image = Connect(true);
  int64_t nextPing = 0;
  ASSERT_TRUE(PumpUntil([&] {
    if (SystemClock().NowMs() >= nextPing) {
      polling.WriteSome("1\r\n");
      nextPing = SystemClock().NowMs() + 100;
    }
    return silent.closedByServer();
  }));
  EXPECT_FALSE(polling.closedByServer());
  EXPECT_FALSE(image.closedByServer());
  EXPECT_EQ(server->CommandClientCount(), 1u);
}

TEST_F(NetServerTest, TwoControllersGetTheirOwnReplies) {
  Peer& first = Connect();
  Peer& second = Connect();
  ASSERT_TRUE(PumpUntil([&] { return server->CommandClientCount() == 2; }));
  Send(first, "1\r\n");
  Send(second, "4#0#10\r\n");
  ASSERT_TRUE(WaitForReplies(first, 1));
  ASSERT_TRUE(WaitForReplies(second, 1));
  EXPECT_EQ(first.Replies(), std::vector<std::string>{"1#PING"});
  EXPECT_EQ(second.Replies(), std::vector<std::string>{"4#0#0"});
}

TEST_F(NetServerTest, CommandsWrittenTogetherAreAllCarriedOutInOrder) {
  Peer& peer = Connect();
  // Five lines give four replies: "4#5" is answered by nothing, yet commandDone fires for all five
  // lines, the garbage one included.
  EXPECT_EQ(Ask(peer, "1\r\n4#5\r\n4#0#10\r\n253#1\r\nabc\r\n", 4),
            (std::vector<std::string>{"1#PING", "4#0#1", "253#1#23", "0#INCORRECT-CMD!"}));
  EXPECT_EQ(commandsDone, 5);  // each may have asked for a frame
}

TEST_F(NetServerTest, CommandSplitOverSeveralWritesIsReadWhole) {
  Peer& peer = Connect();
  // The line reaches the server in three writes ("25", "3#", "1\r\n") and is carried out as the
  // one line "253#1".
  Send(peer, "25");
  ASSERT_TRUE(PumpUntil([&] { return server->CommandClientCount() == 1; }));
  Send(peer, "3#");
  EXPECT_EQ(Ask(peer, "1\r\n", 1), std::vector<std::string>{"253#1#23"});
}

TEST_F(NetServerTest, OverLongLineIsAnsweredOnceAndItsTailNeverRuns) {
  Peer& peer = Connect();
  // The 10006-character line is answered once with "0#INCORRECT-CMD!" and never carried out as a
  // kill, and the next line is read normally.
  const std::string longLine = "255#1#" + std::string(10000, '1') + "\r\n";
  EXPECT_EQ(Ask(peer, longLine + "1\r\n", 2),
            (std::vector<std::string>{"0#INCORRECT-CMD!", "1#PING"}));
  EXPECT_EQ(quits, 0);
}

TEST_F(NetServerTest, GarbageBurstIsAnsweredLineByLine) {
  Peer& peer = Connect();
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "x" + std::to_string(i) + "\r\n";
  const std::vector<std::string> replies = Ask(peer, burst, 1000);
  EXPECT_EQ(replies.size(), 1000u);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "0#INCORRECT-CMD!"), 1000);
  // Binary zeros and high bytes: still one answer per line, and the server goes on.
  EXPECT_EQ(Ask(peer, std::string("\0\0\xff\x80", 4) + "\r\n1\r\n", 2),
            (std::vector<std::string>{"0#INCORRECT-CMD!", "1#PING"}));
}

TEST_F(NetServerTest, TextBytesAreReadOneCharacterPerByte) {
  Peer& peer = Connect();
  // The byte 0xE9 becomes the two UTF-8 bytes C3 A9, and the "#" inside the quotes stays part of
  // the text instead of splitting fields.
  Send(peer, "2#0#FFFFFF#\"caf\xe9 #1\"\r\n1\r\n");
  ASSERT_TRUE(WaitForReplies(peer, 1));
  EXPECT_EQ(display.live.text, "caf\xc3\xa9 #1");
}

// Texts longer than the screen's 255 characters are cut, not refused, also when every
// character is a high Latin-1 byte.
TEST_F(NetServerTest, LongLatin1TextIsShownCutTo255Characters) {
  Peer& peer = Connect();
  std::string wire;
  std::string shown;
  // Even places hold a letter, odd places 0xE9; the first 255 characters are 128 letters and 127
  // two-byte characters, 382 bytes shown, so the cut counts characters, not bytes.
  for (int i = 0; i < 400; ++i) {
    const char c = i % 2 ? '\xe9' : static_cast<char>('a' + i % 26);
    wire += c;
    if (i < 255) shown += i % 2 ? "\xc3\xa9" : std::string(1, c);
  }
  Send(peer, "2#0#FFFFFF#\"" + wire + "\"\r\n");
  // The ping behind the text line is answered after the text was carried out, so the display can
  // be checked once its reply arrives.
  EXPECT_EQ(Ask(peer, "1\r\n", 1), std::vector<std::string>{"1#PING"});
  EXPECT_EQ(display.live.mode, DisplayMode::Text);
  EXPECT_EQ(display.live.text, shown);
}

TEST_F(NetServerTest, ScreenModeGoesToTheScreen) {
  Peer& peer = Connect();
  // "249#2" passes 2 to switchScreenMode; the ping's reply marks that the line before it was
  // carried out.
  Ask(peer, "249#2\r\n1\r\n", 1);
  EXPECT_EQ(screenModes, std::vector<uint8_t>{2});
}

TEST_F(NetServerTest, PreviewGoesToTheIdentifiedImageConnection) {
  Peer& image = Connect(true);
  // Session numbers may be negative; the image connection's number and the controller's "248#"
  // number must be the same.
  Send(image, "IMG-MAGIC_Number:-1234\r\n");
  Peer& command = Connect();
  Send(command, "248#-1234\r\n");
  MakePreview(50'000);
  EXPECT_EQ(Ask(command, "254#1\r\n", 1), std::vector<std::string>{"254#2#50000"});
  Send(command, "254#3\r\n");
  ASSERT_TRUE(PumpUntil([&] { return image.received().size() >= 50'000; }));
  std::lock_guard<std::mutex> guard(display.preview.lock);
  // The picture arrives raw, with no framing: the bytes received equal the preview's bytes
  // exactly.
  EXPECT_EQ(image.received(),
            std::string(display.preview.jpeg->begin(), display.preview.jpeg->end()));
  EXPECT_EQ(display.preview.held, 0);
  EXPECT_EQ(display.preview.sent, 1);
}

TEST_F(NetServerTest, PreviewNeedsAMatchingIdentifiedImageConnection) {
  Peer& image = Connect(true);  // never identifies
  Peer& command = Connect();
  ASSERT_TRUE(PumpUntil([&] { return server->ImageClientCount() == 1; }));
  MakePreview(100);
  EXPECT_EQ(Ask(command, "254#1\r\n", 1), std::vector<std::string>{"254#2#100"});
  // An image connection that never identified doesn't count; neither does one identified as 99
  // while the controller named 98, and "248#" gets no reply of its own.
  EXPECT_EQ(Ask(command, "254#3\r\n", 1), std::vector<std::string>{"254#6"});
  Send(image, "IMG-MAGIC_Number:99\r\n");
  EXPECT_EQ(Ask(command, "248#98\r\n254#3\r\n", 1), std::vector<std::string>{"254#6"});
  Send(command, "248#99\r\n254#3\r\n");
  ASSERT_TRUE(PumpUntil([&] { return image.received().size() >= 100; }));
  EXPECT_EQ(image.received().size(), 100u);
}

TEST_F(NetServerTest, PreviewToAPeerThatDoesNotReadIsGivenUpWithoutHoldingTheServer) {
  Peer& image = Connect(true);
  Send(image, "IMG-MAGIC_Number:5\r\n");
  image.StopReading();
  Peer& command = Connect();
  // 32 MiB is far beyond the socket buffers, so the write stalls once the peer stops reading.
  MakePreview(32 * 1024 * 1024);  // far more than the socket buffers take
  Ask(command, "248#5\r\n254#1\r\n", 1);
  Send(command, "254#3\r\n");
  // Other commands are served while the preview is stuck.
  EXPECT_EQ(Ask(command, "1\r\n", 1), std::vector<std::string>{"1#PING"});
  EXPECT_EQ(server->ImageClientCount(), 1u);
  EXPECT_EQ(display.preview.held, 1);
  // After kPreviewStallMs without progress the image connection is closed and the preview counted
  // as sent and no longer held.
  ASSERT_TRUE(PumpUntil([&] { return server->ImageClientCount() == 0; }, 10'000));
  EXPECT_EQ(display.preview.held, 0);
  EXPECT_EQ(display.preview.sent, 1);
}

TEST_F(NetServerTest, UploadIsReadFromItsOwnConnectionAsItArrives) {
  Peer& uploader = Connect();
  Peer& other = Connect();
  // "250#1#5#3000" announces 3000 bytes for 5 and is answered "250#2#3000"; after "250#3#5" the
  // connection reads raw bytes until 3000 have come.
  EXPECT_EQ(Ask(uploader, "250#1#5#3000\r\n", 1), std::vector<std::string>{"250#2#3000"});
  // The start and the first bytes in one write: the bytes behind the line are picture bytes.
  Send(uploader, "250#3#5\r\n" + std::string(1000, 'a'));
  EXPECT_EQ(Ask(other, "1\r\n", 1), std::vector<std::string>{"1#PING"});
  // 1000 + 2000 bytes complete the picture, so the "1\r\n" behind them is read as a line again.
  Send(uploader, std::string(2000, 'b') + "1\r\n");
  ASSERT_TRUE(WaitForReplies(uploader, 3));
  // The bytes after the picture are lines again; their reply overtakes the upload's, which
  // comes after its short delay.
  EXPECT_EQ(uploader.Replies()[1], "1#PING");
  EXPECT_EQ(uploader.Replies()[2], "250#4#3000#5");
  EXPECT_EQ(configWrites, 1);
}

TEST_F(NetServerTest, LineEndSplitFromTheUploadStartIsNotAPictureByte) {
  Peer& uploader = Connect();
  Ask(uploader, "250#1#7#4\r\n", 1);
  // The CR ends the start line in one write and its LF arrives in the next; the LF still belongs
  // to the line end, so exactly the four bytes "wxyz" fill the 4-byte upload.
  Send(uploader, "250#3#7\r");
  ASSERT_TRUE(PumpUntil([&] { return server->CommandClientCount() == 1; }));
  Send(uploader, "\nwxyz");
  ASSERT_TRUE(WaitForReplies(uploader, 2));
  EXPECT_EQ(uploader.Replies()[1], "250#4#4#7");
}

TEST_F(NetServerTest, SilentUploadFailsWhileOthersAreServed) {
  Peer& uploader = Connect();
  Peer& other = Connect();
  Ask(uploader, "250#1#1#1000\r\n", 1);
  // Only 400 of the 1000 announced bytes arrive; after a delay the upload fails with "250#0", and
  // nothing is saved.
  Send(uploader, "250#3#1\r\n" + std::string(400, 'z'));
  EXPECT_EQ(Ask(other, "1\r\n", 1), std::vector<std::string>{"1#PING"});
  EXPECT_EQ(uploader.Replies().size(), 1u);
  ASSERT_TRUE(WaitForReplies(uploader, 2, 10'000));
  EXPECT_EQ(uploader.Replies()[1], "250#0");
  EXPECT_EQ(configWrites, 0);
  // The upload is gone: the connection reads lines again.
  EXPECT_EQ(Ask(uploader, "1\r\n", 1), std::vector<std::string>{"1#PING"});
}

TEST_F(NetServerTest, ConnectionClosingMidUploadIsForgotten) {
  Peer& uploader = Connect();
  Ask(uploader, "250#1#1#1000\r\n", 1);
  Send(uploader, "250#3#1\r\n" + std::string(10, 'z'));
  ASSERT_TRUE(PumpUntil([&] { return server->CommandClientCount() == 1; }));
  // Closing mid-upload removes the connection and its upload without a config write.
  uploader.Close();
  ASSERT_TRUE(PumpUntil([&] { return server->CommandClientCount() == 0; }));
  EXPECT_EQ(configWrites, 0);
}

TEST_F(NetServerTest, SlotResetRepliesOkWithItsOwnLineEnd) {
  Peer& peer = Connect();
  Send(peer, "250#10#1\r\n");
  ASSERT_TRUE(PumpUntil([&] { return peer.received().size() >= 6; }));
  // "OK" comes with a LF CR of its own before the reply's LF CR, so Replies would see {"OK", ""}.
  EXPECT_EQ(peer.received(), "OK\n\r\n\r");
}

TEST_F(NetServerTest, KillEndsTheServerAfterItsReplyAndIgnoresTheRest) {
  Peer& peer = Connect();
  // "KILL" is written with the same doubled line end, quit runs once after the delay, and neither
  // the ping written with it nor a later one is answered.
  Send(peer, "255#1\r\n1\r\n");
  ASSERT_TRUE(PumpUntil([&] { return quits == 1; }));
  EXPECT_EQ(peer.received(), "KILL\n\r\n\r");
  Send(peer, "1\r\n");
  PumpUntil([] { return false; }, 50);
  EXPECT_EQ(peer.received(), "KILL\n\r\n\r");
}

TEST_F(NetServerTest, ManyConnectionsOpenAndClose) {
  for (int round = 0; round < 4; ++round) {
    // Every other connection goes to the image port; clearing `peers` closes every socket, and
    // both counts must fall back to zero before the next round.
    for (int i = 0; i < 50; ++i) Connect(i % 2 == 1);
    ASSERT_TRUE(
        PumpUntil([&] { return server->CommandClientCount() + server->ImageClientCount() == 50; }));
    peers.clear();
    ASSERT_TRUE(
        PumpUntil([&] { return server->CommandClientCount() + server->ImageClientCount() == 0; }));
  }
  Peer& peer = Connect();
  EXPECT_EQ(Ask(peer, "1\r\n", 1), std::vector<std::string>{"1#PING"});
}

TEST_F(NetServerTest, TakenPortIsReportedAndTheImagePortNeverTried) {
  LogFile log;
  // The hooks are filled in declaration order: reportError, then switchScreenMode, quit,
  // commandDone and note left empty.
  NetServer second(display, media, programs, log,
                   {[this](std::string_view text) { errors.emplace_back(text); }, {}, {}, {}, {}},
                   context_);
  // The command port is taken by the fixture's server, so Open fails with exactly one message; a
  // second message would mean the image port was tried.
  EXPECT_FALSE(second.Open(port));
  EXPECT_EQ(errors,
            std::vector<std::string>{"Can't create server on port " + std::to_string(port) + "!"});
}

TEST(NetServerPortTest, CommandPortTakenLeavesTheImagePortUntouched) {
  // Occupy a command port, then check that the image port above it stays free.
  GMainContext* context = g_main_context_new();
  DisplayContext display(SystemClock());
  TempDir dir;
  BackgroundJobs jobs(context);
  MediaStore media(dir.path(), {}, {}, jobs);
  FakeRunner programs;
  LogFile log;
  std::vector<std::string> errors;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Ports 45000 to 54999 stay clear of the fixture's range; a port already taken by something
    // else fails bind or listen and the next one is tried.
    const auto port = static_cast<uint16_t>(45000 + ((getpid() + attempt * 2) % 10000));
    UniqueFd blocker(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(blocker.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(blocker.get(), 1) != 0) {
      continue;
    }
    {
      // The failed server is destroyed in this block before the probe, so nothing it opened can
      // remain.
      NetServer server(display, media, programs, log,
                       {[&](std::string_view text) { errors.emplace_back(text); }, {}, {}, {}, {}},
                       context);
      EXPECT_FALSE(server.Open(port));
    }
    EXPECT_EQ(errors, std::vector<std::string>{"Can't create server on port " +
                                               std::to_string(port) + "!"});
    // Nothing listens on the image port: a connection there is refused.
    Peer probe(static_cast<uint16_t>(port + 1));
    EXPECT_FALSE(probe.connected());
    g_main_context_unref(context);
    return;
  }
  g_main_context_unref(context);
  FAIL() << "no free port";
}

TEST_F(NetServerTest, TracesGoToTheLog) {
  TempDir logDir;
  // A LogFile at this level records traces; Start with the fixture's `noLog` records none.
  LogFile log(Program::Server, 3, LocalTimeNow, logDir.path());
  ASSERT_TRUE(log.OpenLog());
  server.reset();
  Start(log);
  Peer& peer = Connect();
  Ask(peer, "1\r\n", 1);
  std::ifstream in(log.path());
  std::stringstream text;
  text << in.rdbuf();
  const std::string logged = text.str();
  // The traced lines without their time stamps.
  std::vector<std::string> traced;
  for (size_t start = 0, end; (end = logged.find('\n', start)) != std::string::npos;
       start = end + 1) {
    // Only lines with " :: " count; the text after it is the trace without its time stamp, and a
    // line without it (npos or past its end) is skipped.
    const size_t text = logged.find(" :: ", start);
    if (text < end) traced.push_back(logged.substr(text + 4, end - text - 4));
  }
  // The line's own bytes up to its CR, then the line with its CR; the LF of the CR LF
  // belongs to no line and is not traced.
  EXPECT_EQ(traced, (std::vector<std::string>{"RECEIVE # CHAR: 49", "RECEIVE # CHAR: 13",
                                              "RECEIVE # STRING: 1\r", "SEND # STRING: 1#PING"}));
  server.reset();  // it refers to the log
}

}  // namespace
