#pragma once
// The controller's informational menu items: its information box, the help document and the
// product's web page. Documents are opened by the desktop's opener program, started with an
// argument vector and never through a shell, so any path or address reaches it unchanged.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "controller/session.h"

inline constexpr std::string_view kHelpDocumentName = "conhelp.pdf";

// "Qor TAVO Controller\nVersion: 0.2.3\n\nServer Version: " + the server version in three
// digits.
std::string InfoBoxText(int64_t serverVersion);

// The information box, titled with the program name, information icon.
void ShowInfoBox(ControllerSession& session);

// The help document in the data directory.
std::string HelpDocumentPath(std::string_view dataDirectory);

// Starts `program` (looked up in PATH) with `target` as its only argument, in the current
// directory, without waiting for it. False when it could not be started.
bool StartDocumentOpener(std::string_view program, std::string_view target);

// Opens a document or a web address with the desktop's default program.
using DocumentOpener = std::function<bool(std::string_view target)>;

// The platform's opener ("xdg-open" on Linux).
DocumentOpener SystemDocumentOpener();
