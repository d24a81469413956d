/*
 * Turns a page's request to command several rooms into broker messages and builds the rooms list
 * the page shows. ParseRoomsCommandRequest checks the targets and the command, stamps the command
 * with this server's startAtMs, re-reads it with ParseRoomCommand as a room would, and returns one
 * message per target topic with the same payload. RelayRefusal decides whether a machine command
 * may be relayed. RoomsWatch turns the page's looks into starting and stopping of following, by
 * the time since the last look.
 */
#include "server/rooms/rooms_relay.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <memory>

#include "base/latin1.h"
#include "server/rooms/room_link.h"

namespace {

// Deleter so unique_ptr releases json-glib's GObject types with g_object_unref.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ParserPtr = std::unique_ptr<JsonParser, ObjectUnref>;

// The caller keeps ownership of root; RoomsListJson unrefs its own root afterwards.
std::string Generate(JsonNode* root) {
  std::unique_ptr<JsonGenerator, ObjectUnref> generator(json_generator_new());
  json_generator_set_root(generator.get(), root);
  gchar* text = json_generator_to_data(generator.get(), nullptr);
  std::string out(text);
  g_free(text);
  return out;
}

// The names of a "rooms" or "groups" member, each once; false when the member is there and
// is not a list of names.
bool ReadNames(JsonObject* object, const char* member, std::vector<std::string>& names) {
  JsonNode* node = json_object_get_member(object, member);
  // A missing or null member counts as an empty list, not an error.
  if (node == nullptr || JSON_NODE_HOLDS_NULL(node)) return true;
  if (!JSON_NODE_HOLDS_ARRAY(node)) return false;
  JsonArray* array = json_node_get_array(node);
  const guint count = json_array_get_length(array);
  for (guint i = 0; i < count; ++i) {
    JsonNode* element = json_array_get_element(array, i);
    // Every element must be a string; one number or nested list fails the whole member.
    if (!JSON_NODE_HOLDS_VALUE(element) || json_node_get_value_type(element) != G_TYPE_STRING) {
      return false;
    }
    const std::string name = json_node_get_string(element);
    if (!IsRoomName(name)) return false;
    // Duplicates are dropped while the first order is kept, so ["a","a"] yields one message to a.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return true;
}

}  // namespace

RoomsCommandRequest ParseRoomsCommandRequest(std::string_view body, int64_t startAtMs) {
  RoomsCommandRequest out;
  // Checked before parsing, so an oversized body never reaches json-glib.
  if (body.size() > kMaxJsonCommandBytes) {
    out.error = "the request is too large";
    return out;
  }
  ParserPtr parser(json_parser_new());
  GError* error = nullptr;
  if (!json_parser_load_from_data(parser.get(), body.data(), static_cast<gssize>(body.size()),
                                  &error)) {
    out.error = "the request is not JSON: " + ValidUtf8(error ? error->message : "");
    g_clear_error(&error);
    return out;
  }
  JsonNode* root = json_parser_get_root(parser.get());
  // A list or a bare value parses but is refused here.
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
    out.error = "the request must be a JSON object";
    return out;
  }
  JsonObject* object = json_node_get_object(root);
  std::vector<std::string> rooms;
  std::vector<std::string> groups;
  if (!ReadNames(object, "rooms", rooms)) {
    out.error = "\"rooms\" must be a list of room names (without /, + and #)";
    return out;
  }
  if (!ReadNames(object, "groups", groups)) {
    out.error = "\"groups\" must be a list of group names (without /, + and #)";
    return out;
  }
  bool all = false;
  // "all" is optional; when present it must be a JSON boolean, so the string "true" or the number
  // 1 is refused.
  if (JsonNode* node = json_object_get_member(object, "all")) {
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_BOOLEAN) {
      out.error = "\"all\" must be true or false";
      return out;
    }
    all = json_node_get_boolean(node);
  }
  // e.g. {"rooms":[],"command":{...}} names no target and is refused.
  if (!all && rooms.empty() && groups.empty()) {
    out.error = "choose rooms, groups or all";
    return out;
  }
  JsonNode* commandNode = json_object_get_member(object, "command");
  if (commandNode == nullptr || !JSON_NODE_HOLDS_OBJECT(commandNode)) {
    out.error = "\"command\" must be a JSON object with an \"action\"";
    return out;
  }
  // The stamp is this server's alone: a stamp in the request would let the page start the
  // rooms' countdowns anywhere in time.
  JsonObject* command = json_node_get_object(commandNode);
  json_object_remove_member(command, "startAt");
  json_object_set_int_member(command, "startAt", startAtMs);
  const std::string payload = Generate(commandNode);
  // The command is re-read from the generated text, the very bytes the rooms get, so a command a
  // room would refuse fails here with its reason after "the command: ".
  RoomCommand parsed = ParseRoomCommand(payload, payload.size());
  if (!parsed.command) {
    out.error = "the command: " + parsed.error;
    return out;
  }
  out.command = std::move(parsed.command);
  // "all" sends a single message on the everybody topic and ignores any rooms and groups also
  // named.
  if (all) {
    out.messages.push_back({std::string(kAllCommandTopic), payload});
    return out;
  }
  // Otherwise one message per named room and per group, so a room that is also in a named group
  // receives both.
  for (const std::string& room : rooms) out.messages.push_back({RoomTopic(room, "command"), payload});
  for (const std::string& group : groups) {
    out.messages.push_back({GroupCommandTopic(group), payload});
  }
  return out;
}

std::string RelayRefusal(const JsonCommand& command, bool accessKey,
                         const MachineSwitches& switches) {
  // Commands that are not machine commands are never refused here.
  if (!command.machine) return {};
  // Without the access-key login, a machine command is refused before the switches are looked at.
  if (!accessKey) return "machine commands need a login with the access key";
  // Kill is told apart by its first line "255#1"; every other machine command falls under
  // remotePowerOff.
  const bool isKill = !command.lines.empty() && command.lines.front() == "255#1";
  if (!(isKill ? switches.remoteKill : switches.remotePowerOff)) {
    return "this server does not take machine commands from the network";
  }
  return {};
}

std::string RoomsListJson(const RoomDirectory& directory, bool connected, uint64_t versionBase) {
  JsonObject* top = json_object_new();
  // "connecting" is reported whenever the broker is not connected.
  json_object_set_string_member(top, "broker", connected ? "connected" : "connecting");
  JsonArray* rooms = json_array_new();
  for (const RoomSummary* room : directory.Rooms()) {
    ParserPtr parser(json_parser_new());
    if (!json_parser_load_from_data(parser.get(), room->stateJson.data(),
                                    static_cast<gssize>(room->stateJson.size()), nullptr)) {
      continue;  // the directory keeps only states it could read
    }
    JsonNode* state = json_parser_get_root(parser.get());
    if (state == nullptr || !JSON_NODE_HOLDS_OBJECT(state)) continue;
    // The copy holds its own reference, so it outlives the parser that owns the parsed tree.
    JsonObject* copy = json_node_dup_object(state);
    // Commands go to the name in the topic, whatever the state calls itself.
    json_object_set_string_member(copy, "room", room->room.c_str());
    // A room without a preview gets 0; otherwise versionBase plus the room's own count, e.g. base
    // 1000 and version 3 give 1003.
    json_object_set_int_member(copy, "previewVersion",
                               room->preview ? static_cast<int64_t>(versionBase + room->previewVersion) : 0);
    json_array_add_object_element(rooms, copy);
  }
  json_object_set_array_member(top, "rooms", rooms);
  JsonArray* groups = json_array_new();
  for (const std::string& group : directory.Groups()) {
    json_array_add_string_element(groups, group.c_str());
  }
  json_object_set_array_member(top, "groups", groups);
  // top is handed to root, so unrefing root after generating frees the whole tree.
  JsonNode* root = json_node_new(JSON_NODE_OBJECT);
  json_node_take_object(root, top);
  std::string out = Generate(root);
  json_node_unref(root);
  return out;
}

bool RoomsWatch::Look() {
  // Every look records its time, whether or not following has already begun.
  lastLookMs_ = clock_.NowMs();
  // Returns true only for the look that starts following, so the caller starts once.
  if (following_) return false;
  following_ = true;
  return true;
}

bool RoomsWatch::Idle() {
  // Following ends only once kIdleMs has passed since the last look; later calls return false
  // until a new look starts it again.
  if (!following_ || MsUntilIdle() > 0) return false;
  following_ = false;
  return true;
}

int64_t RoomsWatch::MsUntilIdle() const {
  // For a last look at t this gives kIdleMs - (now - t), clamped so it never goes below 0.
  return std::max<int64_t>(0, lastLookMs_ + kIdleMs - clock_.NowMs());
}
