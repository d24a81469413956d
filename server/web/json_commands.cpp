/*
 * Turns a web command's name and JSON body into the command lines a controller would send, and
 * turns a display report or an error message into JSON text. ParseJsonCommand rejects oversized
 * bodies, parses the rest once into a Body, and hands it to one handler per command name. Each
 * handler reads its members through IntegerIn, OneOf or the Is* checks and answers with Bad or
 * Good. Body keeps the json-glib parser alive because the object it exposes lives inside the
 * parser's tree. Reports are built with a JsonBuilder through the Add helpers and serialized by
 * Generate.
 */
#include "server/web/json_commands.h"

#include <json-glib/json-glib.h>

#include <memory>

#include "base/latin1.h"
#include "protocol/messages.h"

namespace {

// Deleter that lets unique_ptr release json-glib objects with g_object_unref instead of delete.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ParserPtr = std::unique_ptr<JsonParser, ObjectUnref>;
using BuilderPtr = std::unique_ptr<JsonBuilder, ObjectUnref>;
using GeneratorPtr = std::unique_ptr<JsonGenerator, ObjectUnref>;

// A refusal with status 400 and no command; ParseJsonCommand overrides the status for its 413 and
// 404 cases.
JsonCommandResult Bad(std::string message) {
  JsonCommandResult result;
  result.status = 400;
  result.error = std::move(message);
  return result;
}

// A success with one command line, status 200 and an empty error. A handler that needs a second
// line pushes it onto the result afterwards.
JsonCommandResult Good(std::string line, bool machine = false,
                       JsonCommand::Requires requires_ = JsonCommand::Requires::Nothing) {
  JsonCommandResult result;
  result.command = JsonCommand{{std::move(line)}, machine, requires_};
  return result;
}

// The body parsed as a JSON object. An empty body counts as an empty object, so commands
// without arguments can be sent with no body at all.
class Body {
 public:
  // Checks run in this order: a body of only spaces, tabs and line ends is empty and never parsed;
  // one over kMaxJsonCommandBytes fails before any parser is created; then a parse failure; then a
  // root that is not an object. On every failure object_ stays null.
  explicit Body(std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      empty_ = true;
      return;
    }
    if (text.size() > kMaxJsonCommandBytes) {
      error_ = "the body is too large";
      return;
    }
    parser_.reset(json_parser_new());
    GError* error = nullptr;
    if (!json_parser_load_from_data(parser_.get(), text.data(), static_cast<gssize>(text.size()),
                                    &error)) {
      // The parser's message may quote a piece of the body, cut anywhere; answers are JSON
      // and must stay valid UTF-8.
      error_ = "the body is not JSON: " + ValidUtf8(error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    // "[1]" parses but its root is an array, so it is refused here.
    JsonNode* root = json_parser_get_root(parser_.get());
    if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
      error_ = "the body must be a JSON object";
      return;
    }
    // object_ borrows from the parser's tree, so it is valid only while parser_ is alive.
    object_ = json_node_get_object(root);
  }

  // Empty when the body is usable, including the empty body.
  const std::string& error() const { return error_; }

  // The member, or null when the body has none of that name.
  JsonNode* Member(const char* name) const {
    // An empty or failed body has no object, so every member reads as absent and each command's
    // own "is missing" error applies.
    if (object_ == nullptr) return nullptr;
    return json_object_get_member(object_, name);
  }

 private:
  ParserPtr parser_;
  JsonObject* object_ = nullptr;
  bool empty_ = false;
  std::string error_;
};

// json-glib keeps JSON integers as 64-bit values, so 1.5 (a double), "1" (a string), true and null
// all fail here.
bool IsInteger(JsonNode* node) {
  return node != nullptr && JSON_NODE_HOLDS_VALUE(node) &&
         json_node_get_value_type(node) == G_TYPE_INT64;
}

bool IsString(JsonNode* node) {
  return node != nullptr && JSON_NODE_HOLDS_VALUE(node) &&
         json_node_get_value_type(node) == G_TYPE_STRING;
}

bool IsBoolean(JsonNode* node) {
  return node != nullptr && JSON_NODE_HOLDS_VALUE(node) &&
         json_node_get_value_type(node) == G_TYPE_BOOLEAN;
}

// An integer member within [low, high]; the error names the member and the range.
std::optional<int64_t> IntegerIn(const Body& body, const char* name, int64_t low, int64_t high,
                                 std::string& error) {
  // Three errors in order: absent, not an integer, out of range. For "minutes":65000 with bounds 1
  // and 64999, the error reads "minutes" must be from 1 to 64999.
  JsonNode* node = body.Member(name);
  if (node == nullptr) {
    error = std::string("\"") + name + "\" is missing";
    return std::nullopt;
  }
  if (!IsInteger(node)) {
    error = std::string("\"") + name + "\" must be a whole number";
    return std::nullopt;
  }
  const int64_t value = json_node_get_int(node);
  if (value < low || value > high) {
    error = std::string("\"") + name + "\" must be from " + std::to_string(low) + " to " +
            std::to_string(high);
    return std::nullopt;
  }
  return value;
}

// A string member that must be one of `choices`; returns its index.
template <size_t N>
std::optional<size_t> OneOf(const Body& body, const char* name, const char* const (&choices)[N],
                            std::string& error) {
  JsonNode* node = body.Member(name);
  std::string list;
  // The list of choices is built before the lookup so it can go into the error; for Picture it
  // reads "logo", "blank", "black".
  for (size_t i = 0; i < N; ++i) list += std::string(i ? ", " : "") + "\"" + choices[i] + "\"";
  // A missing member, a non-string and an unknown string all get the same error.
  if (IsString(node)) {
    const std::string_view value = json_node_get_string(node);
    for (size_t i = 0; i < N; ++i) {
      if (value == choices[i]) return i;
    }
  }
  error = std::string("\"") + name + "\" must be one of " + list;
  return std::nullopt;
}

// Exactly six hex digits in either case; the case is kept as sent, so "00ff00" stays lowercase in
// the line.
bool IsColor(std::string_view text) {
  if (text.size() != 6) return false;
  for (const char c : text) {
    if (!g_ascii_isxdigit(c)) return false;
  }
  return true;
}

JsonCommandResult Clock(const Body& body) {
  std::string error;
  // Only 0 to 2 reach the cast to message::ClockKind; 3 is refused.
  const auto kind = IntegerIn(body, "kind", 0, 2, error);
  if (!kind) return Bad(error);
  return Good(message::Clock(static_cast<message::ClockKind>(*kind)));
}

// The controller offers lengths from 1 to 64999 minutes; the same bounds hold here.
JsonCommandResult CountdownStart(const Body& body) {
  std::string error;
  const auto minutes = IntegerIn(body, "minutes", 1, 64999, error);
  if (!minutes) return Bad(error);
  return Good(message::CountdownStart(*minutes));
}

JsonCommandResult Text(const Body& body) {
  // "text" is required; "colour" defaults to FFFFFF and "blink" to style 0, and each optional
  // member is checked only when present.
  JsonNode* text = body.Member("text");
  if (text == nullptr) return Bad("\"text\" is missing");
  if (!IsString(text)) return Bad("\"text\" must be a string");
  std::string color = "FFFFFF";
  if (JsonNode* node = body.Member("colour")) {
    if (!IsString(node) || !IsColor(json_node_get_string(node))) {
      return Bad("\"colour\" must be six hexadecimal digits RRGGBB");
    }
    color = json_node_get_string(node);
  }
  int64_t style = 0;
  if (body.Member("blink") != nullptr) {
    std::string error;
    const auto value = IntegerIn(body, "blink", 0, 3, error);
    if (!value) return Bad(error);
    style = *value;
  }
  // The same line a controller sends, so the text is shown exactly as a controller's text:
  // line breaks become the line-break escape, and the style selects the blinking.
  // Characters beyond one byte cannot come over the wire either; they are left out the same
  // way, so both fronts show the same text.
  const std::string shown = Latin1ToUtf8(Utf8ToLatin1(json_node_get_string(text)));
  std::string line = message::Text(color, shown);
  // The line from message::Text starts with "2#0". A nonzero style replaces those three
  // characters, so blink 3 turns "2#0#00ff00#\"Blinks\"" into "2#3#00ff00#\"Blinks\"".
  if (style != 0) line = "2#" + std::to_string(style) + line.substr(3);
  return Good(std::move(line));
}

JsonCommandResult Picture(const Body& body) {
  static const char* const kNames[] = {"logo", "blank", "black"};
  std::string error;
  const auto which = OneOf(body, "name", kNames, error);
  if (!which) return Bad(error);
  // The index follows the order of kNames, so these cases must stay in that order.
  switch (*which) {
    case 0:
      return Good(message::ShowPicture(message::Picture::Logo));
    case 1:
      return Good(message::ShowPicture(message::Picture::Blank));
    default: {
      // The black picture is what the controller's stop button shows. The stop leaves a
      // running clock running (it would draw over the black at its next second), so a
      // picture command that names no picture ends the clock and blinking first.
      JsonCommandResult result = Good("200#2#0");
      result.command->lines.push_back(message::Countdown(message::CountdownAction::Stop));
      return result;
    }
  }
}

JsonCommandResult Blink(const Body& body) {
  JsonNode* on = body.Member("on");
  // A missing member, 1 or "true" are all refused; only a JSON boolean is taken.
  if (!IsBoolean(on)) return Bad("\"on\" must be true or false");
  // Turning blinking off ignores any interval.
  if (!json_node_get_boolean(on)) return Good(message::BlinkOff());
  int64_t interval = 600;
  if (body.Member("interval") != nullptr) {
    std::string error;
    // An interval from 100 to 10000 replaces the default of 600; 5 is refused.
    const auto value = IntegerIn(body, "interval", 100, 10000, error);
    if (!value) return Bad(error);
    interval = *value;
  }
  return Good("201#1#1#" + std::to_string(interval));
}

JsonCommandResult Flash(const Body& body) {
  static const char* const kKinds[] = {"text", "background"};
  std::string error;
  const auto kind = OneOf(body, "kind", kKinds, error);
  if (!kind) return Bad(error);
  // Index 0 is "text", sent as the literal line "201#3"; index 1 is the background.
  return Good(*kind == 0 ? "201#3" : message::FlashBackground());
}

JsonCommandResult Screen(const Body& body) {
  static const char* const kModes[] = {"window", "fullscreen", "next"};
  std::string error;
  const auto mode = OneOf(body, "mode", kModes, error);
  if (!mode) return Bad(error);
  switch (*mode) {
    case 0:
      return Good(message::ScreenMode(message::ScreenTarget::Window));
    case 1:
      return Good(message::ScreenMode(message::ScreenTarget::FullScreen));
    default:
      // "next" has no ScreenTarget here and goes out as the literal "249#0".
      return Good("249#0");
  }
}

}  // namespace

JsonCommandResult ParseJsonCommand(std::string_view name, std::string_view bodyText) {
  using message::CountdownAction;
  using Requires = JsonCommand::Requires;
  // The size is checked before Body parses, so an oversized body gets 413 here. Body's own size
  // check therefore only matters for ParseLoginRequest, where it becomes a plain error.
  if (bodyText.size() > kMaxJsonCommandBytes) {
    JsonCommandResult result = Bad("the body is too large");
    result.status = 413;
    return result;
  }
  const Body body(bodyText);
  // The body is parsed before the name is looked up, so an unknown name with a malformed body gets
  // 400, not 404.
  if (!body.error().empty()) return Bad(body.error());

  if (name == "clock") return Clock(body);
  if (name == "countdown") return CountdownStart(body);
  // Pause and resume send the same toggle line; only requires_ tells the dispatcher which
  // countdown state each may leave.
  if (name == "countdown/pause") {
    return Good(message::Countdown(CountdownAction::PauseResume), false,
                Requires::CountdownRunning);
  }
  if (name == "countdown/resume") {
    return Good(message::Countdown(CountdownAction::PauseResume), false,
                Requires::CountdownPaused);
  }
  if (name == "countdown/stop") return Good(message::Countdown(CountdownAction::Stop));
  if (name == "countdown/hide") return Good(message::Countdown(CountdownAction::Hide));
  if (name == "countdown/show") return Good(message::Countdown(CountdownAction::Show));
  if (name == "text") return Text(body);
  if (name == "picture") return Picture(body);
  if (name == "blink") return Blink(body);
  if (name == "flash") return Flash(body);
  if (name == "screen") return Screen(body);
  // Only kill and poweroff set machine, which leaves it to the caller to decide whether the
  // request is allowed.
  if (name == "kill") return Good(message::Machine(message::MachineAction::EndServer), true);
  if (name == "poweroff") {
    return Good(message::Machine(message::MachineAction::ShutDownMachine), true);
  }
  JsonCommandResult result;
  result.status = 404;
  result.error = "no such command";
  return result;
}

namespace {

// The root from json_builder_get_root is a reference owned here, so it is released after
// generating; the builder must already hold a finished object. The generator is not set to pretty
// output, so the text is compact.
std::string Generate(JsonBuilder* builder) {
  JsonNode* root = json_builder_get_root(builder);
  GeneratorPtr generator(json_generator_new());
  json_generator_set_root(generator.get(), root);
  gchar* text = json_generator_to_data(generator.get(), nullptr);
  std::string out(text);
  g_free(text);
  json_node_unref(root);
  return out;
}

// Unlisted codes, including 0, report as "none".
const char* ModeName(int mode) {
  switch (mode) {
    case 1:
      return "text";
    case 3:
      return "clock";
    case 5:
      return "countdown";
    case 10:
      return "picture";
    case 11:
      return "blink";
    case 255:
      return "startup";
    default:
      return "none";
  }
}

// 0 and any other unlisted state report as "idle".
const char* CountdownStateName(int state) {
  switch (state) {
    case 1:
      return "running";
    case 3:
      return "paused";
    case 9:
      return "finished";
    case 10:
      return "stopped";
    default:
      return "idle";
  }
}

// Only these two exact uppercase colours get a name; any other value reports as "white".
const char* StageName(std::string_view color) {
  if (color == "FF2200") return "red";
  if (color == "EEFF00") return "yellow";
  return "white";
}

void Add(JsonBuilder* b, const char* name, const std::string& value) {
  json_builder_set_member_name(b, name);
  json_builder_add_string_value(b, value.c_str());
}
void Add(JsonBuilder* b, const char* name, const char* value) {
  json_builder_set_member_name(b, name);
  json_builder_add_string_value(b, value);
}
void Add(JsonBuilder* b, const char* name, int64_t value) {
  json_builder_set_member_name(b, name);
  json_builder_add_int_value(b, value);
}
void AddBool(JsonBuilder* b, const char* name, bool value) {
  json_builder_set_member_name(b, name);
  json_builder_add_boolean_value(b, value);
}

}  // namespace

// An empty body passes Body and then fails as a missing key. A key of "" is accepted, and error
// stays empty only when key is set.
LoginRequest ParseLoginRequest(std::string_view text) {
  LoginRequest request;
  const Body body(text);
  if (!body.error().empty()) {
    request.error = body.error();
    return request;
  }
  JsonNode* key = body.Member("key");
  if (key == nullptr) {
    request.error = "\"key\" is missing";
  } else if (!IsString(key)) {
    request.error = "\"key\" must be a string";
  } else {
    request.key = json_node_get_string(key);
  }
  return request;
}

// Members are written in a fixed order, with nested objects for clock, countdown and blink; the
// top-level "colour" and the countdown's "colour" sit in different objects. Every member appears
// each time except "login", which is added only when true.
std::string DisplayReportJson(const DisplayReport& r) {
  BuilderPtr builder(json_builder_new());
  JsonBuilder* b = builder.get();
  json_builder_begin_object(b);
  Add(b, "mode", ModeName(r.mode));
  Add(b, "modeCode", r.mode);
  json_builder_set_member_name(b, "clock");
  json_builder_begin_object(b);
  Add(b, "kind", r.clockKind);
  AddBool(b, "running", r.clockRunning);
  json_builder_end_object(b);
  json_builder_set_member_name(b, "countdown");
  json_builder_begin_object(b);
  Add(b, "state", CountdownStateName(r.countdownState));
  Add(b, "remaining", r.countdownRemaining);
  Add(b, "colour", r.countdownColor);
  Add(b, "stage", StageName(r.countdownColor));
  AddBool(b, "shown", r.countdownShown);
  json_builder_end_object(b);
  Add(b, "text", r.text);
  Add(b, "colour", r.color);
  json_builder_set_member_name(b, "blink");
  json_builder_begin_object(b);
  AddBool(b, "on", r.blink);
  Add(b, "interval", r.blinkInterval);
  json_builder_end_object(b);
  AddBool(b, "flash", r.flash);
  // Any screen mode other than 2 reports as "window".
  Add(b, "screen", r.screenMode == 2 ? "fullscreen" : "window");
  Add(b, "version", r.version);
  Add(b, "role", r.role);
  if (r.login) AddBool(b, "login", true);
  json_builder_end_object(b);
  return Generate(b);
}

// The builder escapes the message, so quotes in it come out as \".
std::string JsonError(std::string_view message) {
  BuilderPtr builder(json_builder_new());
  json_builder_begin_object(builder.get());
  Add(builder.get(), "error", std::string(message));
  json_builder_end_object(builder.get());
  return Generate(builder.get());
}
