#include "controller/upload_flow.h"

#include <memory>

#include "app/message_box.h"
#include "controller/session.h"

UploadFlow::~UploadFlow() {
  for (const Scheduler::TaskId id : dataSteps_) session_.Tasks().Cancel(id);
  CancelConfirmTimeout();
}

void UploadFlow::OnReply(message::UploadStep step) {
  switch (step) {
    case message::UploadStep::Ready: {
      busy_ = true;
      // The id is known only after After() returns; the task finds itself by it.
      auto id = std::make_shared<Scheduler::TaskId>(0);
      *id = session_.Tasks().After(kUploadDataDelayMs, [this, id] {
        dataSteps_.erase(*id);
        RunDataStep();
      });
      dataSteps_.insert(*id);
      return;
    }
    case message::UploadStep::Done: {
      CancelConfirmTimeout();
      if (steps_ != nullptr && steps_->Complete()) {
        session_.Ui().ShowMessageBox("", kUploadDoneText, kBoxOk);
      }
      End(Ending::Confirmed);
      return;
    }
    case message::UploadStep::Failed:
      // Refused or failed: the upload is over, and the timers must not stay silenced.
      End(Ending::Failed);
      return;
    default:
      return;
  }
}

void UploadFlow::RunDataStep() {
  bool everyByte = false;
  {
    const ModalScope modal(session_.Ui());
    everyByte = steps_ != nullptr && steps_->SendData(session_);
  }
  if (!everyByte) {
    // The server cannot complete a picture it did not get whole; it answers "250#0" later or
    // not at all. Nothing of ours waits for these bytes otherwise.
    End(Ending::Dropped);
    return;
  }
  ArmConfirmTimeout(kUploadConfirmTimeoutMs);
}

void UploadFlow::ArmConfirmTimeout(int delayMs) {
  CancelConfirmTimeout();
  confirmTimeout_ = session_.Tasks().After(delayMs, [this] {
    confirmTimeout_.reset();
    // Replies are not read while a box or a window is open; the confirmation may be waiting
    // among them and counts once it is read.
    if (session_.Connected() &&
        session_.CommandConnection().ReplyWaiting() == ReplyState::DataWaiting) {
      ArmConfirmTimeout(kUploadConfirmRecheckMs);
      return;
    }
    End(Ending::Failed);
  });
}

void UploadFlow::CancelConfirmTimeout() {
  if (confirmTimeout_) session_.Tasks().Cancel(*confirmTimeout_);
  confirmTimeout_.reset();
}

void UploadFlow::End(Ending ending) {
  CancelConfirmTimeout();
  // Not busy before a failure is said: the box it may open must not hold the timers.
  busy_ = false;
  if (steps_ == nullptr) return;
  if (ending == Ending::Dropped) steps_->Drop();
  if (ending == Ending::Failed) steps_->Fail(session_);
}
