/*
 * Builds the information-box text and the help document path, and starts the desktop opener
 * program for a document or web address.
 */
#include "controller/info.h"

#include <glib.h>

#include "app/message_box.h"
#include "base/platform.h"
#include "controller/actions.h"

std::string InfoBoxText(int64_t serverVersion) {
  // ThreeDigitVersion pads the server version; the tests show 23 as "023" and 0 as "000".
  return std::string(platform::kController.name) + "\nVersion: " + std::string(platform::kVersion) +
         "\n\nServer Version: " + ThreeDigitVersion(serverVersion);
}

void ShowInfoBox(ControllerSession& session) {
  session.Ui().ShowMessageBox(platform::kController.name,
                              InfoBoxText(session.State().serverVersion), kBoxInformation);
}

std::string HelpDocumentPath(std::string_view dataDirectory) {
  return std::string(dataDirectory) + "/" + std::string(kHelpDocumentName);
}

bool StartDocumentOpener(std::string_view program, std::string_view target) {
  std::string programText(program);
  std::string targetText(target);
  // g_spawn_async takes a null-terminated vector of mutable strings, so the views are first copied
  // into local strings that live until the call returns.
  gchar* argv[] = {programText.data(), targetText.data(), nullptr};
  g_autoptr(GError) error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; nothing is left behind.
  return g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &error) != FALSE;
}

DocumentOpener SystemDocumentOpener() {
  return [](std::string_view target) {
    return StartDocumentOpener(platform::kDocumentOpener, target);
  };
}
