#pragma once
// The service trace log. It exists only when the service window chose a level of 1 to 3 for
// this run: the program then creates a new text file in the working directory and writes
// time-stamped lines into it, one byte per character, each line at once (no buffering) so
// that the file is complete up to its last line even when the program ends abruptly.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "app/program.h"
#include "base/unique_fd.h"

// Where the log reads the local wall-clock time. Tests pass a fixed time.
using LocalTimeSource = std::function<std::tm()>;
std::tm LocalTimeNow();

// "24.06.24_13-04_TAVO_Server.txt" / "24.06.2024-1304_service.txt" for the given time.
std::string LogFileName(Program program, const std::tm& time);

// The stamp that starts every line: "13:04:09" (server) or "24.06.2024 13:04:09"
// (controller).
std::string LogStamp(Program program, const std::tm& time);

// Turns UTF-8 text into one byte per character (ISO 8859-1). Characters above 255 become
// "?". Bytes that are not valid UTF-8 are kept as they are: they already are one byte per
// character (text received from the wire).
std::string LogTextToLatin1(std::string_view text);

// The last line of a log that has reached its size limit.
inline constexpr std::string_view kLogLimitText =
    "LOG FULL: the size limit of this log is reached; later lines are left out";

class LogFile {
 public:
  // A service log stops growing at this size, so that heavy traffic traced at level 3 cannot
  // fill the disk.
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{64} << 20;

  // A log that is never opened: level 0, writes nothing.
  LogFile() = default;
  // `serviceLevel` 0 to 3; `directory` empty means the working directory.
  LogFile(Program program, int serviceLevel, LocalTimeSource localTime = LocalTimeNow,
          std::string directory = {}, uint64_t maxBytes = kDefaultMaxBytes);
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;

  // Creates the file (an existing file of the name is replaced) and writes its first
  // lines. Does nothing at level 0. A file that cannot be created gives no message: the log
  // stays closed and every later line is dropped. Call before other threads write lines.
  bool OpenLog();

  // Writes "stamp :: text" when the level is above 0 and the file is open. `text` is UTF-8
  // and converted with LogTextToLatin1; a carriage return in it stays.
  void WriteLogLine(std::string_view text);
  // The same for text that already is one byte per character (lines from the wire).
  void WriteLogBytes(std::string_view bytes);

  // True when a line of `level` would be written: the file is open and the service level is
  // at least `level`.
  bool AtLevel(int level) const { return logFile_.valid() && serviceLevel_ >= level; }
  // Writes the line only when AtLevel(level).
  void LogAtLevel(int level, std::string_view text);

  // The traced events of the service levels, each written only at its level. Wire lines
  // and bytes are written as they came, one byte per character.
  void LogSent(std::string_view line);          // level 2: "SEND # STRING: " + line
  void LogReceivedLine(std::string_view line);  // level 2: "RECEIVE # STRING: " + line
  void LogReceivedByte(uint8_t byte);           // level 3: "RECEIVE # CHAR: " + decimal

  int serviceLevel() const { return serviceLevel_; }
  bool IsOpen() const { return logFile_.valid(); }
  // The file's path as created ("" before OpenLog or when it failed).
  const std::string& path() const { return path_; }

 private:
  void WriteRaw(std::string_view line);

  Program program_ = Program::Server;
  int serviceLevel_ = 0;
  LocalTimeSource localTime_;
  std::string directory_;
  std::string path_;
  // Written only by OpenLog; every line is one write() on it, so lines from different
  // threads never interleave inside a line.
  UniqueFd logFile_;
  uint64_t maxBytes_ = kDefaultMaxBytes;
  // Room kept for the line that says the limit is reached.
  static constexpr uint64_t kLimitLineRoom = 200;
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> full_{false};
};
