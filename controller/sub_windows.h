#pragma once
// The controller's sub-windows behind the SubWindows seam of the actions: custom countdown,
// send text, media upload with its three upload steps, information box, help and web page.
// The windows themselves come in as views, so the same flows run with the GTK windows in the
// program and with scripted stand-ins in tests.
#include "base/clock.h"
#include "controller/actions.h"
#include "controller/countdown_window.h"
#include "controller/info.h"
#include "controller/rooms_window.h"
#include "controller/text_window.h"
#include "controller/upload.h"

struct SubWindowViews {
  CountdownWindowView& countdown;
  TextWindowView& text;
  UploadWindowView& upload;
  UploadProgressView& progress;
};

class ControllerSubWindows final : public SubWindows {
 public:
  // The views and the clock must outlive this object. Its uploader does the work of the
  // session's upload flow while Actions over it live.
  ControllerSubWindows(SubWindowViews views, const Clock& clock,
                       DocumentOpener opener = SystemDocumentOpener());

  void CustomCountdown(ControllerSession& session) override;
  void SendText(ControllerSession& session) override;
  void MediaUpload(ControllerSession& session) override;
  UploadSteps* UploadWork() override { return &uploader_; }
  // The rooms window, once one is given with SetRooms; nothing until then.
  void Rooms(ControllerSession& session) override;
  void Info(ControllerSession& session) override;
  // Opens conhelp.pdf of the data directory.
  void Help(ControllerSession& session) override;
  // Opens the product's web page.
  void About(ControllerSession& session) override;

  const Uploader& Upload() const { return uploader_; }
  // The rooms window's view and where its broker link comes from; both must outlive this
  // object.
  void SetRooms(RoomsWindowView* view, RoomsFeedMaker feeds) {
    rooms_ = view;
    roomsFeeds_ = std::move(feeds);
  }

 private:
  SubWindowViews views_;
  const Clock& clock_;
  DocumentOpener opener_;
  Uploader uploader_;
  RoomsWindowView* rooms_ = nullptr;
  RoomsFeedMaker roomsFeeds_;
};
