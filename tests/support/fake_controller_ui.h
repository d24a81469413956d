#pragma once
// Stand-ins for the controller's window and main loop in tests of its logic: a user interface
// that records what it was asked to show and answers from a script, and a scheduler whose
// tasks run when the test moves a fake clock.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/message_box.h"
#include "controller/link.h"
#include "controller/ui.h"
#include "tests/support/fake_clock.h"

class FakeControllerUi final : public ControllerUi {
 public:
  struct Box {
    std::string title;
    std::string text;
    int flags;
  };
  struct Input {
    std::string title;
    std::string prompt;
    std::string defaultText;
  };

  int ShowMessageBox(std::string_view title, std::string_view text, int flags) override {
    boxes.push_back({std::string(title), std::string(text), flags});
    if (onBox) onBox();
    if ((flags & kBoxYesNo) == 0) return kBoxAnswerOk;
    if (yesNoAnswers.empty()) return kBoxAnswerNone;
    const int answer = yesNoAnswers.front();
    yesNoAnswers.pop_front();
    return answer;
  }

  std::string InputBox(std::string_view title, std::string_view prompt,
                       std::string_view defaultText) override {
    inputs.push_back({std::string(title), std::string(prompt), std::string(defaultText)});
    if (inputAnswers.empty()) return {};
    std::string answer = inputAnswers.front();
    inputAnswers.pop_front();
    return answer;
  }

  std::optional<std::string> SecretBox(std::string_view title, std::string_view prompt,
                                       std::string_view cancelText) override {
    secretBoxes.push_back({std::string(title), std::string(prompt), std::string(cancelText)});
    if (secretAnswers.empty()) return std::nullopt;
    std::optional<std::string> answer = secretAnswers.front();
    secretAnswers.pop_front();
    return answer;
  }
  void SetViewOnly(bool on) override { viewOnly.push_back(on); }

  void ShowPreview(const RgbImage& picture) override { previews.push_back(picture); }
  void SetMenuItemEnabled(int itemId, bool enabled) override { menuEnabled[itemId] = enabled; }
  void SetAutoRefreshChecked(bool checked) override { autoRefreshChecked = checked; }
  void SetPreviewTimerRunning(bool running) override { previewTimerRunning = running; }
  void CommandConnectionChanged() override { ++connectionChanges; }
  void SetServerLost(bool lost) override { serverLost = lost; }
  void EnterModal() override {
    ++modalDepth;
    ++modalEntries;
  }
  void LeaveModal() override { --modalDepth; }
  void Quit() override { quitRequested = true; }

  // Boxes whose text is `text`.
  size_t CountBoxes(std::string_view text) const {
    return static_cast<size_t>(std::count_if(boxes.begin(), boxes.end(),
                                             [&](const Box& box) { return box.text == text; }));
  }

  std::vector<Box> boxes;
  std::deque<int> yesNoAnswers;  // answers for Yes/No boxes in order; none left = closed
  std::function<void()> onBox;   // runs while a box is "open"
  std::vector<Input> inputs;
  std::deque<std::string> inputAnswers;  // none left = left empty
  std::vector<Input> secretBoxes;        // title, prompt and the cancel button's text
  std::deque<std::optional<std::string>> secretAnswers;  // none left = cancelled
  std::vector<bool> viewOnly;                            // every SetViewOnly call in order
  std::vector<RgbImage> previews;
  std::map<int, bool> menuEnabled;
  std::optional<bool> autoRefreshChecked;
  std::optional<bool> previewTimerRunning;
  int connectionChanges = 0;
  std::optional<bool> serverLost;
  int modalDepth = 0;
  int modalEntries = 0;
  bool quitRequested = false;
};

// Tasks run in due order when the test advances the clock with Advance().
class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(FakeClock& clock) : clock_(clock) {}

  TaskId After(int delayMs, std::function<void()> task) override {
    const TaskId id = ++lastId_;
    tasks_.push_back({id, clock_.NowMs() + delayMs, std::move(task)});
    return id;
  }
  void Cancel(TaskId id) override {
    std::erase_if(tasks_, [id](const Entry& entry) { return entry.id == id; });
  }

  // Moves the clock forward by ms, running every task on the way at its due time.
  void Advance(int64_t ms) {
    const int64_t end = clock_.NowMs() + ms;
    while (true) {
      auto next =
          std::min_element(tasks_.begin(), tasks_.end(), [](const Entry& a, const Entry& b) {
            return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.id < b.id;
          });
      if (next == tasks_.end() || next->dueMs > end) break;
      clock_.Set(std::max(clock_.NowMs(), next->dueMs));
      std::function<void()> task = std::move(next->task);
      tasks_.erase(next);
      task();
    }
    clock_.Set(end);
  }

  size_t Pending() const { return tasks_.size(); }

 private:
  struct Entry {
    TaskId id;
    int64_t dueMs;
    std::function<void()> task;
  };
  FakeClock& clock_;
  TaskId lastId_ = 0;
  std::vector<Entry> tasks_;
};
