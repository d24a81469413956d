#pragma once
// The controller's user-interface texts, read once at start-up from "lang.ini" in the data
// directory, and the default files (language file and help document) that the first start
// writes there.
#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Section selectors, as callers name a section. Any other value selects the menu section.
inline constexpr int kTextsMenu = 1;
inline constexpr int kTextsButton = 2;
inline constexpr int kTextsText = 4;
inline constexpr int kTextsMessage = 8;

struct LanguageEntry {
  std::string key;
  std::string text;
};

// Four sections (0 menu, 1 button, 2 text, 3 message) of 101 entries each. Entry 0 holds the
// text for a missing key; entries 1 to 100 hold the file's keys in file order. All entries are
// empty until a file has been opened, so every lookup in a table whose file could not be read
// yields an empty text.
struct LanguageTable {
  static constexpr int kSections = 4;
  static constexpr int kEntries = 101;
  std::array<std::array<LanguageEntry, kEntries>, kSections> sections;
};

// Fills `table` from the INI file at `path`. Returns false, leaving the table as it was, when
// the file cannot be read. A readable file always loads: a byte-order mark, unknown section
// names (they fill the menu section), lines without "=", keys beyond the hundredth of a
// section (dropped) and bytes that are not UTF-8 (replaced) do not make it fail.
bool LoadLanguageFile(LanguageTable& table, const std::string& path);

// Fills `table` from the text of a language file, the way LoadLanguageFile does once the
// file has been read.
void LoadLanguageText(LanguageTable& table, std::string_view content);

// The text stored for `key` (compared without regard to ASCII letter case) in the section
// named by `selector`; entry 0's text ("Lang_error" once a file was loaded) when the key is
// missing.
std::string LookupText(const LanguageTable& table, int selector, std::string_view key);

// The one table of the running controller.
LanguageTable& ProgramTexts();

// ---------------------------------------------------------------------------------------------
// Default files

// One file the first start puts into the data directory.
struct DefaultFile {
  std::span<const std::uint8_t> data;  // embedded bytes; live for the whole program
  std::string targetPath;
  bool overwrite = false;  // false: an existing non-empty file is kept as it is
};

// The controller's `defaultFileList`: the help document, then the default language file, both
// into `dataDirectory` and neither overwriting an existing file.
std::vector<DefaultFile> DefaultFileList(const std::string& dataDirectory);

// Writes one DefaultFile on a thread of its own and publishes how far it has got. The target
// is written through a temporary file in the same directory that is renamed over it at the
// end, so an interrupted start never leaves half a file behind.
class DefaultFileWriter {
 public:
  explicit DefaultFileWriter(DefaultFile file);  // starts the thread
  ~DefaultFileWriter();                          // waits for it
  DefaultFileWriter(const DefaultFileWriter&) = delete;
  DefaultFileWriter& operator=(const DefaultFileWriter&) = delete;

  const std::string& TargetPath() const { return file_.targetPath; }
  // 0 to 100; reaches 100 with the last byte, or at once when an existing file is kept.
  int Percent() const { return percent_.load(); }
  bool Finished() const { return finished_.load(); }
  // Whether the entry succeeded; meaningful once Finished() is true.
  bool Succeeded() const { return succeeded_.load(); }
  // Blocks until the thread has ended.
  void Wait();

 private:
  void Run();

  const DefaultFile file_;
  std::atomic<int> percent_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> succeeded_{false};
  std::thread thread_;
};

// Shows the progress of the default files to the user while they are written.
class DefaultFilesProgress {
 public:
  virtual ~DefaultFilesProgress() = default;
  // Follows `writer` until its entry is done and the view is closed. A self-closing view (every
  // entry but the last) goes away by itself once the writer has finished successfully; the
  // last one, and any that shows a failure, waits for the user.
  virtual void FollowEntry(DefaultFileWriter& writer, bool selfClosing) = 0;
};

// A progress for runs without a screen: it waits for each writer and, given a stream, prints
// one line per entry with its outcome.
class PlainDefaultFilesProgress : public DefaultFilesProgress {
 public:
  explicit PlainDefaultFilesProgress(std::ostream* out = nullptr) : out_(out) {}
  void FollowEntry(DefaultFileWriter& writer, bool selfClosing) override;

 private:
  std::ostream* out_;
};

// Writes the entries of `files` in order, each shown by `progress`. Stops at the first entry
// that fails and returns false; true when every entry was written or kept.
bool WriteDefaultFiles(std::span<const DefaultFile> files, DefaultFilesProgress& progress);
