/*
 * Turns the program arguments into actions for the running program. ArgumentText joins the
 * arguments, CommandWords cuts that text into lower-case words, and OptionName keys each word into
 * kOptions. Only a row that Serves the running program acts. Every handler works on one shared
 * Scan: it may change the configuration, print to the console, or fill the CommandLineResult that
 * is handed back. A handler that returns true ends the scan and sets exitRequested. Printing
 * options and the reset leave the exit code at 0, while a rejected --port or --listen value sets
 * it to 2.
 */
#include "app/command_line.h"

#include <iostream>

#include "base/ipv4_text.h"
#include "base/strings.h"

namespace {

// Words past the twentieth are dropped by CommandWords, so an option given as the 21st word is
// never seen.
constexpr size_t kMaxWords = 20;
constexpr int kLastCommandPort = 65534;  // the image port N + 1 must still be a port
// Exit code for a --port or --listen value that fails its check; options that only print leave the
// result's exit code at 0.
constexpr int kBadOptionExitCode = 2;

// State every option handler shares during one scan: the configuration it may change, the console
// it prints to and the result returned to the caller.
struct Scan {
  ProgramConfig& config;
  Console console;
  CommandLineResult& result;

  Program program() const { return config.program; }
  std::string_view name() const { return IdentityOf(config.program).name; }
};

// Lists only the options the running program's rows serve: the Fastconnect line for the
// controller, the headless, fullscreen and listen lines for the server. Returns true so that
// asking for help ends the program.
bool PrintHelp(Scan& scan, std::string_view) {
  std::ostream& out = scan.console.out;
  out << scan.name() << "\n\nEnter:\n";
  if (scan.program() == Program::Controller) out << "Fastconnect: --connect=[HOSTNAME/IP]\n";
  out << "Clear Config: --new-config\n"
      << "All progam info: --info\n";
  if (scan.program() == Program::Server) {
    out << "Run without a window: --headless\n"
        << "Start in full screen: --fullscreen\n";
  }
  out << "Command port N, image port N+1 (default " << kDefaultCommandPort << "): --port=N\n";
  if (scan.program() == Program::Server) {
    out << "Listen on one IPv4 address only (default all): --listen=ADDR\n";
  }
  return true;
}

bool PrintVersion(Scan& scan, std::string_view) {
  const platform::ProgramIdentity& identity = IdentityOf(scan.program());
  scan.console.out << identity.name << "\nVersion " << platform::kVersion << " build "
                   << identity.platformCode << "-" << identity.buildNumber << "\n\n";
  return true;
}

// Asks on the console first (confirm 1) and prints the update line only when ConfigAction reports
// the file written (1); a refused answer (-1) or a failed write (0) prints nothing. Returns true
// in every case, so a reset always ends the program.
bool ResetConfig(Scan& scan, int mode) {
  if (ConfigAction(scan.config, mode, 1, std::string(), scan.console) > 0) {
    scan.console.out << "config update!\n";
  }
  return true;
}

bool Reset(Scan& scan, std::string_view) { return ResetConfig(scan, kConfigReset); }
bool ResetAll(Scan& scan, std::string_view) { return ResetConfig(scan, kConfigResetAll); }

// The text after the first "=" up to the next "=".
std::string_view ValueOf(std::string_view word) {
  const size_t equals = word.find('=');
  // A word without "=" gives the empty view, which Connect ignores and Port and Listen reject.
  if (equals == std::string_view::npos) return {};
  word.remove_prefix(equals + 1);
  // Example: "--connect=host=x" gives "host".
  return word.substr(0, word.find('='));
}

bool Connect(Scan& scan, std::string_view word) {
  // The word was already lower-cased by CommandWords, so "--connect=Stage-PC" stores "stage-pc".
  // An empty value leaves lastconnect and fastConnect untouched; false lets later words act.
  const std::string_view host = Trim(ValueOf(word));
  if (!host.empty()) {
    scan.config.settings.lastconnect = std::string(host);
    scan.result.fastConnect = true;
  }
  return false;
}

bool Headless(Scan& scan, std::string_view) {
  scan.result.headless = true;
  return false;
}

// Full screen for this run whatever the file says; a service unit starts the display this way.
// The mode is saved at the end like a mode switched from the menu.
bool FullScreen(Scan& scan, std::string_view) {
  scan.config.settings.screenMode = 2;
  return false;
}

// Reads at most five decimal digits, so 99999 is the largest value built and no overflow can
// occur. Example: "--port=6000" gives 6000; "--port=50x8" stops adding at 'x' and is rejected, as
// are "--port=", "--port" and "--port=65535".
bool Port(Scan& scan, std::string_view word) {
  const std::string_view value = ValueOf(word);
  int port = 0;
  bool valid = !value.empty() && value.size() <= 5;
  for (const char c : value) {
    if (c < '0' || c > '9') valid = false;
    if (valid) port = port * 10 + (c - '0');
  }
  if (!valid || port < 1 || port > kLastCommandPort) {
    scan.console.err << "Invalid port \"" << value << "\": use --port=N with N from 1 to "
                     << kLastCommandPort << "\n";
    scan.result.exitCode = kBadOptionExitCode;
    // True stops the scan here; the exit code 2 set above reaches the caller through the result.
    return true;
  }
  scan.result.port = port;
  return false;
}

bool Listen(Scan& scan, std::string_view word) {
  const std::string_view value = ValueOf(word);
  if (!ParseIpv4(value)) {
    scan.console.err << "Invalid listen address \"" << value
                     << "\": use --listen=ADDR with an IPv4 address such as 192.168.1.20\n";
    scan.result.exitCode = kBadOptionExitCode;
    return true;
  }
  scan.result.listenAddress = std::string(value);
  return false;
}

// Bit flags: Both is ServerOnly | ControllerOnly, which Serves tests with a bitwise and.
enum Programs { ServerOnly = 1, ControllerOnly = 2, Both = 3 };

struct Option {
  std::string_view name;
  Programs programs;
  // Carries out the option; true when it ends the program.
  bool (*act)(Scan& scan, std::string_view word);
};

// Tried in this order; the first row whose name equals the word's option name acts.
constexpr Option kOptions[] = {
    {"-help", Both, PrintHelp},
    {"--help", Both, PrintHelp},
    {"help", Both, PrintHelp},
    {"--info", Both, PrintVersion},
    {"--deepinfo", Both, PrintVersion},
    {"--new-config", Both, Reset},
    {"--new-config-all", Both, ResetAll},
    {"--connect", ControllerOnly, Connect},
    {"--headless", ServerOnly, Headless},
    {"--fullscreen", ServerOnly, FullScreen},
    {"--port", Both, Port},
    {"--listen", ServerOnly, Listen},
};

bool Serves(const Option& option, Program program) {
  return (option.programs & (program == Program::Server ? ServerOnly : ControllerOnly)) != 0;
}

}  // namespace

// Example: {"a", "b c"} becomes "a b c ", so a blank inside one argument later splits it into two
// words, as if they had been separate arguments.
std::string ArgumentText(std::span<const std::string> arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (argument.empty()) break;
    text += argument;
    text += ' ';
  }
  return text;
}

// Each pass cuts at the next blank and drops it; the trailing blank leaves an empty rest whose
// empty word ends the loop. Example: "a  b " gives "a", then the empty word between the two blanks
// stops the list, so "b" is lost.
std::vector<std::string> CommandWords(std::string_view argumentText) {
  std::vector<std::string> words;
  while (words.size() < kMaxWords) {
    const size_t blank = argumentText.find(' ');
    std::string word = AsciiLowercase(argumentText.substr(0, blank));
    argumentText.remove_prefix(blank == std::string_view::npos ? argumentText.size() : blank + 1);
    if (word.empty()) break;
    words.push_back(std::move(word));
    if (blank == std::string_view::npos) break;
  }
  return words;
}

std::string_view OptionName(std::string_view word) { return word.substr(0, word.find('=')); }

CommandLineResult ParseCommandLine(ProgramConfig& config, std::span<const std::string> arguments,
                                   Console console) {
  CommandLineResult result;
  if (arguments.empty() || arguments.front().empty()) return result;
  Scan scan{config, console, result};
  for (const std::string& word : CommandWords(ArgumentText(arguments))) {
    const std::string_view name = OptionName(word);
    // Rows for the other program are passed over, and a word that no row matches is ignored
    // without any message.
    for (const Option& option : kOptions) {
      if (option.name != name || !Serves(option, config.program)) continue;
      // A true result ends the scan at once, so words after it never act: "--info --connect=x"
      // leaves lastconnect unchanged.
      if (option.act(scan, word)) {
        result.exitRequested = true;
        console.out << std::flush;
        return result;
      }
      // Only the first matching row acts for a word.
      break;
    }
  }
  console.out << std::flush;
  return result;
}
