#pragma once
// The options both programs answer on the console. The scan looks at the program arguments
// joined into one text, cut into lower-case words, and acts on the first matching row of the
// option table for each word; options that print something end the program with exit code 0.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_store.h"
#include "app/program.h"
// kDefaultCommandPort: the command port when no --port is given; the image port is always the
// next one.
#include "protocol/command_code.h"

// The arguments (without the program name) in order, each followed by one blank. Collecting
// stops at the first empty argument.
std::string ArgumentText(std::span<const std::string> arguments);

// The argument text cut at every blank, each piece lower-cased (ASCII letters; other bytes
// stay) and trimmed. At most 20 words; the list ends before the first empty word.
std::vector<std::string> CommandWords(std::string_view argumentText);

// The part of a word before its first "=", or the whole word.
std::string_view OptionName(std::string_view word);

struct CommandLineResult {
  bool exitRequested = false;
  int exitCode = 0;
  bool headless = false;  // server: --headless
  int port = kDefaultCommandPort;
  bool fastConnect = false;  // controller: --connect= gave a host
};

// Runs the scan over `arguments` (no scan when there is none or the first is empty). The
// configuration reset reads and writes config.configPath; --connect stores its host in
// config.settings.lastconnect. A --port value outside 1 to 65534 is reported on
// console.err and ends the program with exit code 2, so that a mistyped port never starts
// the program on a port nobody expects.
CommandLineResult ParseCommandLine(ProgramConfig& config, std::span<const std::string> arguments,
                                   Console console);
