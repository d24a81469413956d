#pragma once
// Scripted stand-ins for the controller's sub-windows: each plays back the events a test gave
// it and records what the flow showed, so the flows of the custom countdown, send-text and
// upload windows run without a screen. The controller's logic is wired to them through
// SubWindowFixture:
//   Connect(); countdownView.events = {Start("7")}; Press(Gadget::CustomCountdown);
//   ExpectSent("4#7");
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "controller/sub_windows.h"
#include "tests/support/controller_fixture.h"

class ScriptedCountdownView final : public CountdownWindowView {
 public:
  static CountdownWindowEvent Start(std::string field) {
    return {CountdownWindowEvent::Kind::Start, std::move(field)};
  }
  static CountdownWindowEvent CloseButton() { return {}; }

  bool Open() override {
    ++opened;
    open = opens;
    return opens;
  }
  CountdownWindowEvent NextEvent() override {
    if (events.empty()) return CloseButton();
    CountdownWindowEvent event = events.front();
    events.pop_front();
    return event;
  }
  void Close() override {
    if (open) ++closed;
    open = false;
  }

  std::deque<CountdownWindowEvent> events;  // none left = the close button
  bool opens = true;
  bool open = false;
  int opened = 0;
  int closed = 0;
};

class ScriptedTextView final : public TextWindowView {
 public:
  static TextWindowEvent Send(std::string text) {
    return {TextWindowEvent::Kind::Send, std::move(text)};
  }
  static TextWindowEvent PickFront() { return {TextWindowEvent::Kind::PickFront, {}}; }
  static TextWindowEvent PickBack() { return {TextWindowEvent::Kind::PickBack, {}}; }
  static TextWindowEvent CloseButton() { return {}; }

  bool Open(const TextWindowContent& content) override {
    contents.push_back(content);
    open = opens;
    return opens;
  }
  TextWindowEvent NextEvent() override {
    if (events.empty()) return CloseButton();
    TextWindowEvent event = events.front();
    events.pop_front();
    return event;
  }
  std::optional<uint32_t> PickColor(uint32_t current) override {
    pickerStarts.push_back(current);
    if (colors.empty()) return std::nullopt;
    const std::optional<uint32_t> color = colors.front();
    colors.pop_front();
    return color;
  }
  void ShowColors(uint32_t front, uint32_t back) override { shown.push_back({front, back}); }
  void Close() override { open = false; }

  std::deque<TextWindowEvent> events;           // none left = the close button
  std::deque<std::optional<uint32_t>> colors;  // answers of the color dialog; nullopt = cancel
  bool opens = true;
  bool open = false;
  std::vector<TextWindowContent> contents;
  std::vector<uint32_t> pickerStarts;
  std::vector<std::pair<uint32_t, uint32_t>> shown;
};

class ScriptedUploadView final : public UploadWindowView {
 public:
  static UploadWindowResult Upload(int slot, std::string path) {
    return {UploadWindowResult::Action::Upload, slot, std::move(path)};
  }
  static UploadWindowResult Reset(int slot) {
    return {UploadWindowResult::Action::Reset, slot, {}};
  }

  std::optional<UploadWindowResult> Run(ControllerSession&) override {
    ++runs;
    if (!opens) return std::nullopt;
    if (results.empty()) return UploadWindowResult{};
    UploadWindowResult result = results.front();
    results.pop_front();
    return result;
  }

  std::deque<UploadWindowResult> results;  // none left = closed
  bool opens = true;
  int runs = 0;
};

// Waits, in real time, until the writer has finished; records every percentage it saw and the
// outcome it was told afterwards.
class FinishingProgressView final : public UploadProgressView {
 public:
  bool Run(int slot, const UploadProgress& progress) override {
    slots.push_back(slot);
    if (!opens) return false;
    const int64_t deadline = SystemClock().NowMs() + 20'000;
    while (!progress.finished.load() && SystemClock().NowMs() < deadline) {
      const double percent = progress.percent.load();
      if (seen.empty() || seen.back() != percent) seen.push_back(percent);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seen.push_back(progress.percent.load());
    endedFailed = progress.failed.load();
    // With every byte out the window stays for the server's answer, unless the operator
    // closes it at once.
    open = !endedFailed && !closesAtOnce;
    return true;
  }
  bool ShowOutcome(bool confirmed) override {
    if (!open) return false;
    outcomes.push_back(confirmed);
    open = !confirmed;  // a failure stays shown until closed
    return true;
  }

  bool opens = true;
  bool closesAtOnce = false;  // the operator closes the window as soon as it may
  bool open = false;
  std::vector<int> slots;
  std::vector<double> seen;
  bool endedFailed = false;
  std::vector<bool> outcomes;  // what the window was told, in order
};

// ControllerFixture with the real sub-window flows behind the actions, on scripted views.
class SubWindowFixture : public ControllerFixture {
 protected:
  // The stand-in server, and actions that open the sub-windows below.
  void StartWithSubWindows() {
    StartServer();
    UseSubWindows();
  }
  void UseSubWindows() { actions = std::make_unique<Actions>(*session, subs, clock); }

  ScriptedCountdownView countdownView;
  ScriptedTextView textView;
  ScriptedUploadView uploadView;
  FinishingProgressView progressView;
  std::vector<std::string> opened;  // what the document opener was asked to open
  ControllerSubWindows subs{
      {countdownView, textView, uploadView, progressView}, clock, [this](std::string_view target) {
        opened.emplace_back(target);
        return true;
      }};
};
