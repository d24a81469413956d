#include "controller/language_texts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "base/latin1.h"
#include "base/strings.h"
#include "resources/controller_data.h"

namespace {

// A language file is a few kilobytes; anything read beyond this is not language texts and is
// left alone rather than held in memory.
constexpr std::size_t kMaxLanguageFileBytes = 1 << 20;

// The two characters backslash and "n" stand for a line feed; any other backslash stays.
std::string ExpandLineBreaks(std::string_view text) {
  std::string expanded;
  expanded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      expanded += '\n';
      ++i;
    } else {
      expanded += text[i];
    }
  }
  return expanded;
}

int SectionNumber(std::string_view name) {
  if (name == "button") return 1;
  if (name == "text") return 2;
  if (name == "message") return 3;
  return 0;  // "menu", and every name the program does not know
}

int SectionForSelector(int selector) {
  switch (selector) {
    case kTextsButton:
      return 1;
    case kTextsText:
      return 2;
    case kTextsMessage:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

bool LoadLanguageFile(LanguageTable& table, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string content(kMaxLanguageFileBytes, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(file.gcount()));
  if (file.bad()) return false;
  LoadLanguageText(table, content);
  return true;
}

void LoadLanguageText(LanguageTable& table, std::string_view content) {
  table = LanguageTable{};
  for (auto& section : table.sections) section[0] = {"Error", "Lang_error"};

  std::string_view rest(content);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);

  int section = -1;  // lines before the first section header belong to no section
  int next = 1;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';') continue;
    if (trimmed.front() == '[') {
      const auto close = trimmed.find(']');
      if (close == std::string_view::npos) continue;
      section = SectionNumber(Trim(trimmed.substr(1, close - 1)));
      next = 1;  // a repeated header starts again and overwrites
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || section < 0) continue;
    // Trimmed after the clean-up, so that a key of NUL bytes and blanks counts as empty: an
    // empty key would end every later lookup in this section early.
    const std::string cleanKey = ValidUtf8(line.substr(0, equals));
    const std::string_view key = Trim(cleanKey);
    if (key.empty()) continue;
    if (next >= LanguageTable::kEntries) continue;  // the table keeps the first 100 keys
    // Blanks between "=" and the text belong to neither side; blanks at the end of the text
    // are part of it (some texts are put in front of what the user types).
    std::string_view value = line.substr(equals + 1);
    value.remove_prefix(std::min(value.find_first_not_of(kBlanks), value.size()));
    LanguageEntry& entry = table.sections[section][next++];
    entry.key = std::string(key);
    entry.text = ExpandLineBreaks(ValidUtf8(value));
  }
}

std::string LookupText(const LanguageTable& table, int selector, std::string_view key) {
  const auto& section = table.sections[SectionForSelector(selector)];
  const std::string wanted = AsciiLowercase(key);
  for (int i = 1; i < LanguageTable::kEntries; ++i) {
    if (section[i].key.empty()) break;
    if (AsciiLowercase(section[i].key) == wanted) return section[i].text;
  }
  return section[0].text;
}

LanguageTable& ProgramTexts() {
  static LanguageTable table;
  return table;
}

// ---------------------------------------------------------------------------------------------
// Default files

std::vector<DefaultFile> DefaultFileList(const std::string& dataDirectory) {
  return {
      {resources::ControllerHelpPdf(), dataDirectory + "/conhelp.pdf", false},
      {resources::ControllerDefaultLangIni(), dataDirectory + "/lang.ini", false},
  };
}

DefaultFileWriter::DefaultFileWriter(DefaultFile file) : file_(std::move(file)) {
  thread_ = std::thread(&DefaultFileWriter::Run, this);
}

DefaultFileWriter::~DefaultFileWriter() { Wait(); }

void DefaultFileWriter::Wait() {
  if (thread_.joinable()) thread_.join();
}

namespace {

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

void DefaultFileWriter::Run() {
  const std::string& target = file_.targetPath;
  struct stat existing {};
  if (!file_.overwrite && stat(target.c_str(), &existing) == 0 && existing.st_size > 0) {
    percent_ = 100;
    succeeded_ = true;
    finished_ = true;
    return;
  }

  std::string tempPath = target + ".XXXXXX";
  const int fd = mkstemp(tempPath.data());
  if (fd < 0) {
    finished_ = true;
    return;
  }
  fchmod(fd, 0644);

  // Written in pieces rather than byte by byte; the percentage moves the same way: before
  // byte i it stands at i / (total - 1), so it reaches 100 with the last byte.
  constexpr std::size_t kPiece = 4096;
  const std::size_t total = file_.data.size();
  bool ok = true;
  for (std::size_t done = 0; done < total && ok;) {
    const std::size_t piece = std::min(kPiece, total - done);
    ok = WriteAll(fd, file_.data.data() + done, piece);
    done += piece;
    if (ok) percent_ = total > 1 ? static_cast<int>((done - 1) * 100 / (total - 1)) : 100;
  }
  if (total == 0) percent_ = 100;
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(tempPath.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(tempPath.c_str());
    percent_ = std::min(percent_.load(), 99);
  }
  succeeded_ = ok;
  finished_ = true;
}

void PlainDefaultFilesProgress::FollowEntry(DefaultFileWriter& writer, bool /*selfClosing*/) {
  writer.Wait();
  if (out_ == nullptr) return;
  *out_ << writer.TargetPath() << ": "
        << (writer.Succeeded() ? std::to_string(writer.Percent()) + "%" : "Can't write data!")
        << '\n';
}

bool WriteDefaultFiles(std::span<const DefaultFile> files, DefaultFilesProgress& progress) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    DefaultFileWriter writer(files[i]);
    progress.FollowEntry(writer, i + 1 < files.size());
    writer.Wait();
    if (!writer.Succeeded()) return false;
  }
  return true;
}
