/*
 * Keeps a summary of each room from the state and preview messages the link receives. Take finds a
 * topic's room, parses state JSON with json-glib into a RoomSummary through the typed member
 * readers, and stores previews as shared byte vectors with a rising version number. rooms_ is kept
 * sorted by room name so that FindOrAdd and Find can use binary search; rooms held without a state
 * are not returned by Rooms, Find or Groups.
 */
#include "rooms/room_directory.h"

#include <json-glib/json-glib.h>

#include <algorithm>

namespace {

// Deleter that lets unique_ptr release the parser with g_object_unref on every return path of
// ReadRoomState.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ParserPtr = std::unique_ptr<JsonParser, ObjectUnref>;

// The member `name` of `object` when it has the wanted type; the fallback otherwise. A room
// of another version may leave members out or shape them differently: what cannot be read
// is shown as unknown, never taken for something else.
std::string StringMember(JsonObject* object, const char* name) {
  if (object == nullptr) return {};
  JsonNode* node = json_object_get_member(object, name);
  if (node == nullptr || json_node_get_value_type(node) != G_TYPE_STRING) return {};
  return json_node_get_string(node);
}

// Only values parsed as JSON integers count; a number with a fraction, or a number written as
// text, gives nothing.
std::optional<int64_t> IntMember(JsonObject* object, const char* name) {
  if (object == nullptr) return std::nullopt;
  JsonNode* node = json_object_get_member(object, name);
  if (node == nullptr || json_node_get_value_type(node) != G_TYPE_INT64) return std::nullopt;
  return json_node_get_int(node);
}

bool BoolMember(JsonObject* object, const char* name) {
  if (object == nullptr) return false;
  JsonNode* node = json_object_get_member(object, name);
  if (node == nullptr || json_node_get_value_type(node) != G_TYPE_BOOLEAN) return false;
  return json_node_get_boolean(node);
}

// A missing member, or one that is not an object, gives null, which the readers above accept and
// turn into their fallbacks.
JsonObject* ObjectMember(JsonObject* object, const char* name) {
  JsonNode* node = json_object_get_member(object, name);
  if (node == nullptr || !JSON_NODE_HOLDS_OBJECT(node)) return nullptr;
  return json_node_get_object(node);
}

// A port that is missing, or outside 1 to 65535, reads as 0; a null `ports` also gives 0 through
// IntMember.
int PortMember(JsonObject* ports, const char* name) {
  const std::optional<int64_t> port = IntMember(ports, name);
  return port && *port > 0 && *port < 65536 ? static_cast<int>(*port) : 0;
}

}  // namespace

// Parses into a fresh summary and assigns it only on success, so a failed parse leaves `summary`
// untouched; the room name and preview, which a state message does not carry, are moved over from
// the old summary.
bool ReadRoomState(std::string_view json, RoomSummary& summary) {
  ParserPtr parser(json_parser_new());
  if (!json_parser_load_from_data(parser.get(), json.data(), static_cast<gssize>(json.size()),
                                  nullptr)) {
    return false;
  }
  JsonNode* root = json_parser_get_root(parser.get());
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) return false;
  JsonObject* object = json_node_get_object(root);
  RoomSummary read;
  read.online = BoolMember(object, "online");
  // Group entries that are not strings or fail IsRoomName are skipped one at a time, and the rest
  // are kept.
  if (JsonNode* groups = json_object_get_member(object, "groups");
      groups != nullptr && JSON_NODE_HOLDS_ARRAY(groups)) {
    JsonArray* array = json_node_get_array(groups);
    for (guint i = 0; i < json_array_get_length(array); ++i) {
      JsonNode* group = json_array_get_element(array, i);
      if (json_node_get_value_type(group) != G_TYPE_STRING) continue;
      const std::string name = json_node_get_string(group);
      if (IsRoomName(name)) read.groups.push_back(name);
    }
  }
  read.address = StringMember(object, "address");
  JsonObject* ports = ObjectMember(object, "ports");
  read.commandPort = PortMember(ports, "command");
  read.imagePort = PortMember(ports, "image");
  read.httpPort = PortMember(ports, "http");
  read.mode = StringMember(object, "mode");
  // countdown may be missing; the readers then get null and return their fallbacks, such as
  // remaining 0 and shown false.
  JsonObject* countdown = ObjectMember(object, "countdown");
  read.countdownState = StringMember(countdown, "state");
  read.countdownRemaining = IntMember(countdown, "remaining").value_or(0);
  read.countdownColour = StringMember(countdown, "colour");
  read.countdownStage = StringMember(countdown, "stage");
  read.countdownShown = BoolMember(countdown, "shown");
  read.text = StringMember(object, "text");
  read.clockOffsetMs = IntMember(object, "clockOffsetMs");
  // The raw text is kept so Take can detect an unchanged state and Rooms can tell which rooms have
  // one.
  read.stateJson = std::string(json);
  read.room = std::move(summary.room);
  read.preview = std::move(summary.preview);
  read.previewVersion = summary.previewVersion;
  summary = std::move(read);
  return true;
}

// The new summary is inserted at the place lower_bound found, which keeps rooms_ sorted by name;
// once kMaxRooms rooms are held, a new name gets null and is ignored.
RoomSummary* RoomDirectory::FindOrAdd(const std::string& room) {
  const auto at = std::lower_bound(rooms_.begin(), rooms_.end(), room,
                                   [](const RoomSummary& r, const std::string& name) {
                                     return r.room < name;
                                   });
  if (at != rooms_.end() && at->room == room) return &*at;
  if (rooms_.size() >= kMaxRooms) return nullptr;
  RoomSummary added;
  added.room = room;
  return &*rooms_.insert(at, std::move(added));
}

// Returns true when something that is shown has changed; topics that are neither a room's state
// nor its preview are ignored.
bool RoomDirectory::Take(std::string_view topic, std::string_view payload, size_t payloadBytes) {
  const std::optional<std::string> stateOf = RoomOfTopic(topic, "state");
  const std::optional<std::string> previewOf = stateOf ? std::nullopt : RoomOfTopic(topic, "preview");
  if (!stateOf && !previewOf) return false;
  const std::string& room = stateOf ? *stateOf : *previewOf;
  // An empty payload clears the topic. For a state, the room stays held with an empty stateJson
  // and is no longer listed; for a preview, only the picture is dropped.
  if (payloadBytes == 0) {
    const auto at = std::find_if(rooms_.begin(), rooms_.end(),
                                 [&](const RoomSummary& r) { return r.room == room; });
    if (at == rooms_.end()) return false;
    if (stateOf) {
      // A room whose kept state is taken away is gone from the list.
      if (at->stateJson.empty()) return false;
      at->stateJson.clear();
    } else {
      at->preview.reset();
      at->previewVersion = 0;
    }
    return true;
  }
  const size_t limit = stateOf ? kMaxStateBytes : kMaxPreviewBytes;
  // A payload the link did not copy arrives empty with its real size, so the size mismatch rejects
  // it, just as this directory's own limit rejects an oversized one.
  if (payloadBytes > limit || payload.size() != payloadBytes) return false;
  // A state is read before its room takes a place, so unreadable ones take none.
  RoomSummary read;
  if (stateOf && !ReadRoomState(payload, read)) return false;
  RoomSummary* summary = FindOrAdd(room);
  if (summary == nullptr) return false;
  if (stateOf) {
    // An identical state, such as a retained one sent again, changes nothing and returns false.
    if (summary->stateJson == payload) return false;
    read.room = std::move(summary->room);
    read.preview = std::move(summary->preview);
    read.previewVersion = summary->previewVersion;
    *summary = std::move(read);
    return true;
  }
  // Each new picture gets the next version number, so successive pictures can be told apart;
  // clearing the preview sets the version back to 0.
  summary->preview = std::make_shared<const std::vector<uint8_t>>(payload.begin(), payload.end());
  summary->previewVersion = nextPreviewVersion_++;
  return true;
}

std::vector<const RoomSummary*> RoomDirectory::Rooms() const {
  std::vector<const RoomSummary*> out;
  out.reserve(rooms_.size());
  for (const RoomSummary& room : rooms_) {
    if (!room.stateJson.empty()) out.push_back(&room);
  }
  return out;
}

// Binary search by name as in FindOrAdd; a room held without a state counts as absent.
const RoomSummary* RoomDirectory::Find(std::string_view room) const {
  const auto at = std::lower_bound(rooms_.begin(), rooms_.end(), room,
                                   [](const RoomSummary& r, std::string_view name) {
                                     return r.room < name;
                                   });
  return at != rooms_.end() && at->room == room && !at->stateJson.empty() ? &*at : nullptr;
}

// Gathers the groups of all listed rooms, then sorts them and removes duplicates: rooms with
// groups {a, b} and {b} give a, b.
std::vector<std::string> RoomDirectory::Groups() const {
  std::vector<std::string> out;
  for (const RoomSummary* room : Rooms()) {
    out.insert(out.end(), room->groups.begin(), room->groups.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}
