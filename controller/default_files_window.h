#pragma once
// The small black window that the controller's first start shows while it writes its default
// files, and the first start's entry point for writing them.
#include <string>

#include "controller/language_texts.h"

// Shows one default-file entry at a time: "First Start", then " Create Default files...", the
// percentage and a bar, and a button. A self-closing window closes 100 ms after its file was
// written; the waiting one enables "Next..." and closes when it is pressed. A failed entry
// shows "Can't write data!" and "Abort!" and waits for the button in either variant.
// The window runs its own loop on the calling (main) thread until it closes.
class DefaultFilesWindow : public DefaultFilesProgress {
 public:
  void FollowEntry(DefaultFileWriter& writer, bool selfClosing) override;
};

// Widget names, for the theme and for tests that look into the window.
inline constexpr const char* kDefaultFilesWindowName = "tavo-default-files";
inline constexpr const char* kDefaultFilesTitleName = "tavo-default-files-title";
inline constexpr const char* kDefaultFilesPercentName = "tavo-default-files-percent";
inline constexpr const char* kDefaultFilesButtonName = "tavo-default-files-button";

// The first start's call: writes the help document and the default language file into
// `dataDirectory` (which must exist), keeping files that are already there. Shows the progress
// window when a display is available and writes silently otherwise. False when a file could not
// be written.
bool WriteControllerDefaultFiles(const std::string& dataDirectory);
