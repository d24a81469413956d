// What the key check costs: connect-to-first-reply time against a server without a key and
// against one with a key (challenge, proof, verdict, then the ping), and the ping round trip
// with 50 controllers connected that proved a key beside 50 that did not need to. Two
// `server --headless` processes in temporary HOMEs, loopback only. Prints figures; asserts
// nothing.
//
// Usage: access_bench [--server=PATH] [--rows=FILE] [--quick]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/access_proof.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
// Written into the keyed server's config as its access key, and used by Open to answer that
// server's challenge.
constexpr std::string_view kKey = "bench access key";
// Connections held open at once in PingsWithControllers; all of them must open, or that
// measurement yields no times.
constexpr int kControllers = 50;

// Milliseconds on the steady clock, used only for differences, so the epoch does not matter.
double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank without interpolation: with 400 values, p=99 gives index 396 and p=50 gives 200,
  // and min keeps p=100 on the last value.
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p / 100 * values.size()));
  return values[index];
}

// Returns an empty UniqueFd on any failure; the socket is closed by its owner either way.
UniqueFd Connect(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  // Disables Nagle so that each short request line leaves at once and the timings are not padded
  // by coalescing delays.
  const int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Reads one reply line (blocking); empty when the connection ended.
std::string ReadLine(int fd, std::string& buffer) {
  for (;;) {
    // Reply lines end in "\n\r", the reverse of the request ending; bytes past the line stay in
    // `buffer` for the next call.
    const size_t end = buffer.find("\n\r");
    if (end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      return line;
    }
    char chunk[4096];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    // When the connection closed or failed, the empty line makes any comparison with an expected
    // reply fail.
    if (got <= 0) return {};
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

bool SendLine(int fd, std::string_view text) {
  const std::string bytes = std::string(text) + "\r\n";
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE, and a short send
  // counts as failure.
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The buffer holds bytes read past the last line, so it must stay with its socket for as long as
// the connection lives.
struct Link {
  UniqueFd fd;
  std::string buffer;
};

// A connection that has passed the key check when the server asks for one.
std::optional<Link> Open(uint16_t port, bool keyed) {
  Link link{Connect(port), {}};
  if (!link.fd.valid()) return std::nullopt;
  // In the keyed handshake the first line must carry a nonce, the proof goes back under
  // kProofPrefix, and only the exact full-access reply counts; any other outcome drops the link,
  // and its UniqueFd closes the socket.
  if (keyed) {
    const std::optional<std::string> nonce = ChallengeNonce(ReadLine(link.fd.get(), link.buffer));
    if (!nonce || !SendLine(link.fd.get(), std::string(kProofPrefix) + AccessProof(kKey, *nonce)) ||
        ReadLine(link.fd.get(), link.buffer) != kGrantedFullReply) {
      return std::nullopt;
    }
  }
  return link;
}

bool Ping(Link& link) {
  return SendLine(link.fd.get(), "1") && ReadLine(link.fd.get(), link.buffer) == "1#PING";
}

// Runs one headless server in a fresh temporary HOME with its own config; running() is false when
// no attempt brought it up.
class Server {
 public:
  Server(const std::string& binary, bool keyed) {
    char pattern[] = "/tmp/qortavo-access-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    home_ = pattern;
    fs::create_directories(home_ / ".qor-tavo");
    std::ofstream(home_ / ".qor-tavo" / "server.cfg")
        << "[gerenal]\nfirststart = 0\n"
        << (keyed ? "accesskey = " + std::string(kKey) + "\n" : "");
    // Example: with pid 1234 and attempt 0, keyed gives 30000 + (16042 + 1000) % 20000 = 47042 and
    // unkeyed gives 46042; attempts step by 2, leaving port_ + 1 for the readiness probe.
    for (int attempt = 0; attempt < 50 && pid_ < 0; ++attempt) {
      port_ =
          static_cast<uint16_t>(30000 + (getpid() * 13 + attempt * 2 + (keyed ? 1000 : 0)) % 20000);
      const std::string homeVariable = "HOME=" + home_.string();
      const std::string portArgument = "--port=" + std::to_string(port_);
      const std::string log = (home_ / "server-output.txt").string();
      std::vector<std::string> args = {binary, "--headless", portArgument};
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      // The child gets only HOME and PATH, so the server reads the temporary config instead of the
      // user's.
      std::string home = homeVariable;
      std::string path = "PATH=/usr/bin:/bin";
      char* envp[] = {home.data(), path.data(), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // Standard output and standard error both go to server-output.txt inside the temporary HOME.
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      pid_t pid = -1;
      if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp) != 0) pid = -1;
      posix_spawn_file_actions_destroy(&actions);
      if (pid < 0) return;
      const double end = NowMs() + 15000;
      while (NowMs() < end) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // port taken: try the next one
        // A connection accepted on port_ + 1 is taken as the sign that the server is up; the probe
        // socket closes at once.
        if (Connect(static_cast<uint16_t>(port_ + 1)).valid()) {
          pid_ = pid;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  // Sends SIGTERM, then waits to reap the child before the temporary HOME is removed; errors from
  // the removal are ignored.
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  fs::path home_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Connect, pass the key check if asked, ping: the time until the ping's reply.
std::vector<double> ConnectToFirstReply(uint16_t port, bool keyed, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const double start = NowMs();
    std::optional<Link> link = Open(port, keyed);
    // Failed connects or pings are dropped instead of counted, so fewer than `count` times can
    // come back.
    if (!link || !Ping(*link)) continue;
    times.push_back(NowMs() - start);
  }
  return times;
}

// 50 controllers connected; one ping at a time, in turn.
std::vector<double> PingsWithControllers(uint16_t port, bool keyed, int rounds) {
  std::vector<Link> links;
  for (int i = 0; i < kControllers; ++i) {
    if (std::optional<Link> link = Open(port, keyed)) links.push_back(std::move(*link));
  }
  std::vector<double> times;
  // If any controller failed to open, no times are returned, and Percentile then reports 0.
  if (links.size() != static_cast<size_t>(kControllers)) return times;
  // Each round pings every controller once in turn, so 60 rounds give 3000 samples and the p99 is
  // index 2970.
  for (int round = 0; round < rounds; ++round) {
    for (Link& link : links) {
      const double start = NowMs();
      if (Ping(link)) times.push_back(NowMs() - start);
    }
  }
  return times;
}

void Row(std::ofstream* rows, const std::string& figure, double value, double baseline,
         const std::string& baselineName) {
  // The ratio is value over baseline, printed as 0 when the baseline is 0, as it is for an empty
  // sample set.
  std::printf("%-58s %9.3f ms   baseline %9.3f ms (%s)  %.2fx\n", figure.c_str(), value, baseline,
              baselineName.c_str(), baseline > 0 ? value / baseline : 0.0);
  // The rows file is tab-separated: figure, value, unit, baseline, baseline name, and an empty
  // trailing field.
  if (rows != nullptr) {
    *rows << figure << '\t' << value << "\tms\t" << baseline << '\t' << baselineName << "\t\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a server that has gone away then fail with an error instead of ending the bench.
  signal(SIGPIPE, SIG_IGN);
  std::string binary = TAVO_SERVER_BINARY;
  std::string rowsPath;
  bool quick = false;
  // Unknown arguments are ignored, and a later --server= or --rows= overrides an earlier one.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--server=")) binary = std::string(arg.substr(9));
    if (arg.starts_with("--rows=")) rowsPath = std::string(arg.substr(7));
    if (arg == "--quick") quick = true;
  }
  const Server plain(binary, false);
  const Server keyed(binary, true);
  if (!plain.running() || !keyed.running()) {
    std::fprintf(stderr, "access_bench: a server did not start\n");
    return 1;
  }
  std::optional<std::ofstream> rows;
  // Opened for appending, so rows from repeated runs collect in one file.
  if (!rowsPath.empty()) rows.emplace(rowsPath, std::ios::app);
  std::ofstream* out = rows ? &*rows : nullptr;

  const int connects = quick ? 100 : 400;
  // Interleaved, so that the machine's load falls on both alike.
  std::vector<double> withKey;
  std::vector<double> withoutKey;
  // The 400 connects become four parts of 100 for each server, or 25 with --quick.
  for (int part = 0; part < 4; ++part) {
    for (double t : ConnectToFirstReply(plain.port(), false, connects / 4)) withoutKey.push_back(t);
    for (double t : ConnectToFirstReply(keyed.port(), true, connects / 4)) withKey.push_back(t);
  }
  const double medianWith = Percentile(withKey, 50);
  const double medianWithout = Percentile(withoutKey, 50);
  Row(out, "Connect to first reply with a key, median", medianWith, medianWithout,
      "the same without a key");
  Row(out, "Connect to first reply with a key, p99", Percentile(withKey, 99),
      Percentile(withoutKey, 99), "the same without a key");
  std::printf("  key check adds %.3f ms at the median (%zu / %zu connects)\n",
              medianWith - medianWithout, withKey.size(), withoutKey.size());

  const int rounds = quick ? 20 : 60;
  // The keyed pings run before the unkeyed ones instead of being interleaved with them.
  const std::vector<double> keyedPings = PingsWithControllers(keyed.port(), true, rounds);
  const std::vector<double> plainPings = PingsWithControllers(plain.port(), false, rounds);
  Row(out, "Ping p99, 50 keyed controllers", Percentile(keyedPings, 99), Percentile(plainPings, 99),
      "50 unkeyed controllers");
  return 0;
}
