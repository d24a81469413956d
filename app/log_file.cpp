#include "app/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/date_mask.h"
#include "base/latin1.h"

namespace {

constexpr std::string_view kServerFileMask = "%yy.%mm.%dd_%hh-%ii";
constexpr std::string_view kServerFileEnding = "_TAVO_Server.txt";
constexpr std::string_view kControllerFileMask = "%dd.%mm.%yyyy-%hh%ii";
constexpr std::string_view kControllerFileEnding = "_service.txt";
constexpr std::string_view kServerStampMask = "%hh:%ii:%ss";
constexpr std::string_view kControllerStampMask = "%dd.%mm.%yyyy %hh:%ii:%ss";

}  // namespace

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string LogFileName(Program program, const std::tm& time) {
  if (program == Program::Server) {
    return FormatDateMask(kServerFileMask, time) + std::string(kServerFileEnding);
  }
  return FormatDateMask(kControllerFileMask, time) + std::string(kControllerFileEnding);
}

std::string LogStamp(Program program, const std::tm& time) {
  return FormatDateMask(program == Program::Server ? kServerStampMask : kControllerStampMask,
                        time);
}

std::string LogTextToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Char c = DecodeUtf8Char(text);
    if (c.valid && c.length > 1) {
      out += c.code <= 0xFF ? static_cast<char>(c.code) : '?';
      text.remove_prefix(c.length);
    } else {
      // Plain ASCII, or a byte already in one-byte form: kept as it is, and the bytes after
      // it are looked at on their own.
      out += text.front();
      text.remove_prefix(1);
    }
  }
  return out;
}

LogFile::LogFile(Program program, int serviceLevel, LocalTimeSource localTime,
                 std::string directory, uint64_t maxBytes)
    : program_(program),
      serviceLevel_(serviceLevel),
      localTime_(std::move(localTime)),
      directory_(std::move(directory)),
      maxBytes_(maxBytes) {}

// Moved only while one thread owns the log (during the start-up).
LogFile::LogFile(LogFile&& other) noexcept { *this = std::move(other); }

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  program_ = other.program_;
  serviceLevel_ = other.serviceLevel_;
  localTime_ = std::move(other.localTime_);
  directory_ = std::move(other.directory_);
  path_ = std::move(other.path_);
  logFile_ = std::move(other.logFile_);
  maxBytes_ = other.maxBytes_;
  written_.store(other.written_.load());
  full_.store(other.full_.load());
  return *this;
}

bool LogFile::OpenLog() {
  if (serviceLevel_ <= 0 || logFile_.valid()) return logFile_.valid();
  const std::tm now = localTime_();
  std::string path = LogFileName(program_, now);
  if (!directory_.empty()) path = directory_ + "/" + path;
  logFile_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!logFile_.valid()) return false;
  path_ = path;
  if (program_ == Program::Server) {
    WriteRaw("Logging activ: " + std::string(platform::kServer.name) + " " +
             std::string(platform::kVersion));
  }
  WriteRaw(LogStamp(program_, now) + " ServiceLevel: " + std::to_string(serviceLevel_));
  return true;
}

void LogFile::WriteLogLine(std::string_view text) {
  if (serviceLevel_ <= 0 || !logFile_.valid()) return;
  WriteLogBytes(LogTextToLatin1(text));
}

void LogFile::WriteLogBytes(std::string_view bytes) {
  if (serviceLevel_ <= 0 || !logFile_.valid()) return;
  std::string line = LogStamp(program_, localTime_());
  line += " :: ";
  line += bytes;
  WriteRaw(line);
}

void LogFile::LogAtLevel(int level, std::string_view text) {
  if (AtLevel(level)) WriteLogLine(text);
}

void LogFile::LogSent(std::string_view line) {
  if (AtLevel(2)) WriteLogBytes("SEND # STRING: " + std::string(line));
}

void LogFile::LogReceivedLine(std::string_view line) {
  if (AtLevel(2)) WriteLogBytes("RECEIVE # STRING: " + std::string(line));
}

void LogFile::LogReceivedByte(uint8_t byte) {
  if (AtLevel(3)) WriteLogBytes("RECEIVE # CHAR: " + std::to_string(byte));
}

void LogFile::WriteRaw(std::string_view line) {
  // One write per line: the line reaches the file at once and whole.
  std::string bytes(line);
  bytes += '\n';
  // Room is taken before the write, so lines from several threads never pass the limit
  // together; the last line that fits is the one that says so.
  const uint64_t before = written_.fetch_add(bytes.size());
  if (before + bytes.size() + kLimitLineRoom > maxBytes_) {
    if (full_.exchange(true)) return;
    bytes = LogStamp(program_, localTime_()) + " :: " + std::string(kLogLimitText) + "\n";
  }
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t written = ::write(logFile_.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a full disk drops the line; tracing must not stop the program
    rest.remove_prefix(static_cast<size_t>(written));
  }
}
