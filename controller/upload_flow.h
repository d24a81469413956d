#pragma once
// The life cycle of an image upload once the server answers its announcement, and the one
// owner of the busy state that holds the main window's timers and the connection's tasks:
//
//   "250#2" (ready)         busy; the data step runs kUploadDataDelayMs later
//   data step, every byte   the server has kUploadConfirmTimeoutMs to confirm
//   data step, fewer bytes  over: the pending upload is dropped
//   "250#4" (stored)        over: "Erfolgreich!" when every byte had been sent
//   "250#0" or time-out     over: the pending upload failed, and that is said
//
// The data step is not tied to the connection: a disconnect right after "250#2" still
// reaches it, and it ends the upload there, so busy never stays set. Main thread only.
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "controller/ui.h"
#include "protocol/messages.h"

class ControllerSession;

// After the server said it is ready for upload data, before the data goes out.
inline constexpr int kUploadDataDelayMs = 20;
// After the last byte went out, how long the server has to confirm the picture.
inline constexpr int kUploadConfirmTimeoutMs = 5000;
// When that time is up while replies wait unread (a box was open meanwhile), the confirmation
// may be among them: the wait ends once they have been read, looked at this often.
inline constexpr int kUploadConfirmRecheckMs = 100;
inline constexpr std::string_view kUploadDoneText = "Erfolgreich!";

// The work behind the steps: what is sent and what is kept of the pending upload. The flow
// decides when each runs.
class UploadSteps {
 public:
  virtual ~UploadSteps() = default;
  // The server is ready: sends "250#3#" + slot and the pending picture's bytes. True when
  // every byte went out; false when nothing was pending or a write failed.
  virtual bool SendData(ControllerSession& session) = 0;
  // The server has stored the picture: true when every byte of it had been sent. The pending
  // upload is released either way.
  virtual bool Complete() = 0;
  // The upload ended quietly (the bytes did not all go out): the pending upload is released.
  virtual void Drop() = 0;
  // The server refused the upload or did not confirm it in time: the pending upload is
  // released and, when there was one, the failure is said.
  virtual void Fail(ControllerSession& session) = 0;
};

class UploadFlow {
 public:
  // The session's scheduler and window must outlive the flow.
  explicit UploadFlow(ControllerSession& session) : session_(session) {}
  ~UploadFlow();
  UploadFlow(const UploadFlow&) = delete;
  UploadFlow& operator=(const UploadFlow&) = delete;

  // Who does the work of the steps; nullptr for no one (every data step then ends the upload
  // at once). It must outlive its use here.
  void SetSteps(UploadSteps* steps) { steps_ = steps; }
  // Forgets `steps` when they are the ones doing the work.
  void ReleaseSteps(const UploadSteps* steps) {
    if (steps_ == steps) steps_ = nullptr;
  }

  // Between "250#2" and the end of the upload.
  bool Busy() const { return busy_; }

  // Every "250#..." reply, by its step; steps other than Failed, Ready and Done change nothing.
  void OnReply(message::UploadStep step);

  // The upload dialog has ended (or refused a picture that is too large): the timers run again.
  void DialogEnded() { busy_ = false; }

 private:
  // How an upload ends: confirmed (the steps have completed it), dropped quietly, or failed.
  enum class Ending { Confirmed, Dropped, Failed };

  void RunDataStep();
  void ArmConfirmTimeout(int delayMs);
  void CancelConfirmTimeout();
  void End(Ending ending);

  ControllerSession& session_;
  UploadSteps* steps_ = nullptr;
  bool busy_ = false;
  std::set<Scheduler::TaskId> dataSteps_;  // due, not run yet
  std::optional<Scheduler::TaskId> confirmTimeout_;
};
