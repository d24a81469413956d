#include "app/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/date_mask.h"

namespace {

constexpr std::string_view kServerFileMask = "%yy.%mm.%dd_%hh-%ii";
constexpr std::string_view kServerFileEnding = "_TAVO_Server.txt";
constexpr std::string_view kControllerFileMask = "%dd.%mm.%yyyy-%hh%ii";
constexpr std::string_view kControllerFileEnding = "_service.txt";
constexpr std::string_view kServerStampMask = "%hh:%ii:%ss";
constexpr std::string_view kControllerStampMask = "%dd.%mm.%yyyy %hh:%ii:%ss";

// Length of the UTF-8 sequence that starts with `lead`; 0 when `lead` cannot start a
// sequence of more than one byte.
int SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::tm LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string LogFileName(Program program, const std::tm& time) {
  if (program == Program::kServer) {
    return FormatDateMask(kServerFileMask, time) + std::string(kServerFileEnding);
  }
  return FormatDateMask(kControllerFileMask, time) + std::string(kControllerFileEnding);
}

std::string LogStamp(Program program, const std::tm& time) {
  return FormatDateMask(program == Program::kServer ? kServerStampMask : kControllerStampMask,
                        time);
}

std::string LogTextToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = SequenceLength(lead);
    bool valid = length > 0 && i + static_cast<size_t>(length) <= text.size();
    uint32_t code = length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong and surrogate forms are not valid UTF-8.
    if (valid && ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
                  (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)) {
      valid = false;
    }
    if (!valid) {
      out += static_cast<char>(lead);  // plain ASCII, or a byte already in one-byte form
      ++i;
      continue;
    }
    out += code <= 0xFF ? static_cast<char>(code) : '?';
    i += static_cast<size_t>(length);
  }
  return out;
}

LogFile::LogFile(Program program, int serviceLevel, LocalTimeSource localTime,
                 std::string directory)
    : program_(program),
      serviceLevel_(serviceLevel),
      localTime_(std::move(localTime)),
      directory_(std::move(directory)) {}

bool LogFile::OpenLog() {
  if (serviceLevel_ <= 0 || logFile_.valid()) return logFile_.valid();
  const std::tm now = localTime_();
  std::string path = LogFileName(program_, now);
  if (!directory_.empty()) path = directory_ + "/" + path;
  logFile_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!logFile_.valid()) return false;
  path_ = path;
  if (program_ == Program::kServer) {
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
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t written = ::write(logFile_.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a full disk drops the line; tracing must not stop the program
    rest.remove_prefix(static_cast<size_t>(written));
  }
}
