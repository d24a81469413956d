/*
 * Routes each SubWindows action to its flow with the matching view from SubWindowViews, the clock,
 * and the single uploader built from the progress view. Rooms does nothing until a view is set
 * with SetRooms. Help and About hand a document path or the product address to the opener, only
 * when one was given.
 */
#include "controller/sub_windows.h"

#include <utility>

#include "base/platform.h"

ControllerSubWindows::ControllerSubWindows(SubWindowViews views, const Clock& clock,
                                           DocumentOpener opener)
    : views_(views), clock_(clock), opener_(std::move(opener)), uploader_(views.progress) {}

void ControllerSubWindows::CustomCountdown(ControllerSession& session) {
  RunCustomCountdown(session, views_.countdown);
}

void ControllerSubWindows::SendText(ControllerSession& session) {
  SendTextAction(session, views_.text, clock_);
}

void ControllerSubWindows::MediaUpload(ControllerSession& session) {
  RunMediaUpload(session, views_.upload, uploader_);
}

void ControllerSubWindows::Rooms(ControllerSession& session) {
  if (rooms_ != nullptr) RunRoomsWindow(session, *rooms_, roomsFeeds_);
}

void ControllerSubWindows::Info(ControllerSession& session) { ShowInfoBox(session); }

void ControllerSubWindows::Help(ControllerSession&) {
  // Whether the opener could be started is not reported: it shows its own errors.
  if (opener_) opener_(HelpDocumentPath(platform::DataDirectory()));
}

void ControllerSubWindows::About(ControllerSession&) {
  if (opener_) opener_(platform::kProductUrl);
}
