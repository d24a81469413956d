/*
 * Builds the UpdateEnvironment for a real run in two layers. BaseUpdateEnvironment fills in the
 * fetcher, the working directory, the program's own file time and real sleeps.
 * MakeUpdateEnvironment adds where reason lines go and a question that is answered through a
 * Yes/No box. The returned lambdas hold a pointer to `log` and a reference to `boxes`, so both
 * must outlive the environment.
 */
#include "update/update_environment.h"

#include <glib.h>

#include <climits>
#include <iostream>

#include "app/log_file.h"
#include "app/message_box.h"
#include "update/update_files.h"

UpdateEnvironment BaseUpdateEnvironment(Program program, std::string_view updatehost,
                                        UpdateFetcher* fetcher) {
  UpdateEnvironment environment;
  environment.program = program;
  environment.updatehost = std::string(updatehost);
  environment.fetcher = fetcher;
  environment.directory = ".";
  // Without the program's own time no release can be shown to be newer.
  environment.programTime = FileLocalTime(OwnExecutablePath()).value_or(INT64_MAX);
  // g_usleep counts microseconds. The cast to gulong comes before the multiplication, so a sleep
  // of 1000 ms becomes 1,000,000 µs without overflowing int.
  environment.sleepMs = [](int ms) { g_usleep(static_cast<gulong>(ms) * 1000); };
  return environment;
}

bool AskUpdateNow(MessageBoxes& boxes) {
  return boxes.Show("", kUpdateQuestion, kBoxYesNo) == kBoxAnswerYes;
}

UpdateEnvironment MakeUpdateEnvironment(Program program, std::string_view updatehost,
                                        UpdateFetcher& fetcher, MessageBoxes& boxes, LogFile* log) {
  UpdateEnvironment environment = BaseUpdateEnvironment(program, updatehost, &fetcher);
  if (log != nullptr) {
    // The LogFile is reached through the captured pointer, so it has to stay alive as long as this
    // environment is used.
    environment.log = [log](std::string_view text) { log->WriteLogLine(text); };
  } else {
    // Without a log file, each reason goes to standard error, prefixed with the program's identity
    // name and a space.
    environment.log = [program](std::string_view text) {
      std::cerr << IdentityOf(program).name << " " << text << std::endl;
    };
  }
  // `boxes` is captured by reference, so the box object has to outlive every call to askUpdateNow.
  environment.askUpdateNow = [&boxes] { return AskUpdateNow(boxes); };
  return environment;
}
