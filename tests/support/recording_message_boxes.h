#pragma once
#include <string>
#include <vector>

#include "app/message_box.h"

// Records every box instead of showing it and answers with a chosen value.
class RecordingMessageBoxes final : public MessageBoxes {
 public:
  struct Box {
    std::string title;
    std::string text;
    int flags;
  };

  explicit RecordingMessageBoxes(int answer = kBoxAnswerOk) : answer_(answer) {}
  int Show(std::string_view title, std::string_view text, int flags) override {
    boxes.push_back({std::string(title), std::string(text), flags});
    return answer_;
  }

  std::vector<Box> boxes;

 private:
  int answer_;
};
