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
      End(/*drop=*/false);
      return;
    }
    case message::UploadStep::Failed:
      // Refused or failed: the upload is over, and the timers must not stay silenced.
      End(/*drop=*/true);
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
    End(/*drop=*/true);
    return;
  }
  CancelConfirmTimeout();
  confirmTimeout_ = session_.Tasks().After(kUploadConfirmTimeoutMs, [this] {
    confirmTimeout_.reset();
    End(/*drop=*/true);
  });
}

void UploadFlow::CancelConfirmTimeout() {
  if (confirmTimeout_) session_.Tasks().Cancel(*confirmTimeout_);
  confirmTimeout_.reset();
}

void UploadFlow::End(bool drop) {
  CancelConfirmTimeout();
  if (drop && steps_ != nullptr) steps_->Drop();
  busy_ = false;
}
