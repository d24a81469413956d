/*
 * Turns settings into a room link configuration and its broker topics, reads JSON commands
 * arriving on those topics, writes the JSON for results and room state, and times repeated state
 * and picture publishes. A configuration from RoomLinkConfigFrom feeds TopicsOf. Each incoming
 * payload goes through ParseRoomCommand, whose id text RoomResultJson writes back into the answer.
 * RoomStateJson and OfflineStateJson share AddRoomMembers, so online and offline states carry the
 * same room members. RoomPublishSchedule remembers the last state and picture sent, judged against
 * its clock.
 */
#include "server/rooms/room_link.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <memory>

#include "base/latin1.h"
#include "base/strings.h"

namespace {

// Lets unique_ptr release json-glib's GObject parser, builder and generator with g_object_unref.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ParserPtr = std::unique_ptr<JsonParser, ObjectUnref>;
using BuilderPtr = std::unique_ptr<JsonBuilder, ObjectUnref>;
using GeneratorPtr = std::unique_ptr<JsonGenerator, ObjectUnref>;

std::string Trimmed(std::string_view text) { return std::string(Trim(text)); }

// The generated text is copied into a std::string and then released with g_free; the caller still
// owns root, as GenerateBuilt and OfflineStateJson show by unreferencing it afterwards.
std::string Generate(JsonNode* root) {
  GeneratorPtr generator(json_generator_new());
  json_generator_set_root(generator.get(), root);
  gchar* text = json_generator_to_data(generator.get(), nullptr);
  std::string out(text);
  g_free(text);
  return out;
}

std::string GenerateBuilt(JsonBuilder* builder) {
  JsonNode* root = json_builder_get_root(builder);
  std::string out = Generate(root);
  json_node_unref(root);
  return out;
}

// The http port and clockOffsetMs appear only when set, so a state leaves them out rather than
// writing 0 or null.
void AddRoomMembers(JsonObject* object, const RoomInfo& info, bool online) {
  json_object_set_boolean_member(object, "online", online);
  json_object_set_string_member(object, "room", info.room.c_str());
  JsonArray* groups = json_array_new();
  for (const std::string& group : info.groups) json_array_add_string_element(groups, group.c_str());
  json_object_set_array_member(object, "groups", groups);
  json_object_set_string_member(object, "address", info.address.c_str());
  JsonObject* ports = json_object_new();
  json_object_set_int_member(ports, "command", info.commandPort);
  json_object_set_int_member(ports, "image", info.imagePort);
  if (info.httpPort != 0) json_object_set_int_member(ports, "http", info.httpPort);
  json_object_set_object_member(object, "ports", ports);
  if (info.clockOffsetMs) json_object_set_int_member(object, "clockOffsetMs", *info.clockOffsetMs);
}

}  // namespace

// A broker error is returned before the room is read. A room left blank after trimming falls back
// to the host name. Groups are comma separated and trimmed, blank entries are skipped and repeats
// are kept once in first order, so " a, ,b,a" gives [a, b].
RoomLinkConfigResult RoomLinkConfigFrom(const Settings& settings, std::string_view hostName) {
  RoomLinkConfigResult result;
  BrokerSettingsRead broker = BrokerFromSettings(settings);
  if (!broker.options) {
    result.error = std::move(broker.error);
    return result;
  }
  RoomLinkConfig config;
  config.broker = std::move(*broker.options);
  config.room = Trimmed(settings.room);
  if (config.room.empty()) config.room = std::string(hostName);
  if (!IsRoomName(config.room)) {
    result.error = "room must be a name of 1 to 64 characters without /, + and #";
    return result;
  }
  std::string_view rest = settings.groups;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string group = Trimmed(rest.substr(0, comma));
    // Without a comma the rest becomes empty and the loop ends; a trailing comma also leaves an
    // empty rest.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (group.empty()) continue;
    if (!IsRoomName(group)) {
      result.error = "groups must be names of 1 to 64 characters without /, + and #";
      return result;
    }
    if (std::find(config.groups.begin(), config.groups.end(), group) == config.groups.end()) {
      config.groups.push_back(group);
    }
  }
  result.config = std::move(config);
  return result;
}

// The command topics run in a fixed order: the room's own topic, then one for each group, then the
// topic shared by all rooms.
RoomTopics TopicsOf(const RoomLinkConfig& config) {
  RoomTopics topics;
  topics.command = RoomTopic(config.room, "command");
  topics.result = RoomTopic(config.room, "result");
  topics.state = RoomTopic(config.room, "state");
  topics.preview = RoomTopic(config.room, "preview");
  topics.commandTopics.push_back(topics.command);
  for (const std::string& group : config.groups) {
    topics.commandTopics.push_back(GroupCommandTopic(group));
  }
  topics.commandTopics.emplace_back(kAllCommandTopic);
  return topics;
}

RoomCommand ParseRoomCommand(std::string_view payload, size_t payloadBytes) {
  RoomCommand out;
  // The message is rejected when either the stated byte count or the text handed in exceeds the
  // limit.
  if (payloadBytes > kMaxJsonCommandBytes || payload.size() > kMaxJsonCommandBytes) {
    out.error = "the message is too large";
    return out;
  }
  ParserPtr parser(json_parser_new());
  GError* error = nullptr;
  if (!json_parser_load_from_data(parser.get(), payload.data(),
                                  static_cast<gssize>(payload.size()), &error)) {
    // The parser's message may quote a piece of the payload, cut anywhere; results are JSON
    // and must stay valid UTF-8.
    out.error = "the message is not JSON: " + ValidUtf8(error ? error->message : "");
    g_clear_error(&error);
    return out;
  }
  JsonNode* root = json_parser_get_root(parser.get());
  if (root == nullptr || !JSON_NODE_HOLDS_OBJECT(root)) {
    out.error = "the message must be a JSON object";
    return out;
  }
  JsonObject* object = json_node_get_object(root);
  // The id is optional. When given, it is kept as its JSON text, so 7 becomes "7" and the string a
  // becomes "\"a\"", ready to be echoed unchanged.
  if (JsonNode* id = json_object_get_member(object, "id")) {
    const bool usable = JSON_NODE_HOLDS_VALUE(id) &&
                        (json_node_get_value_type(id) == G_TYPE_INT64 ||
                         json_node_get_value_type(id) == G_TYPE_STRING);
    if (!usable) {
      out.error = "\"id\" must be a whole number or a string";
      return out;
    }
    out.idJson = Generate(id);
  }
  if (JsonNode* stamp = json_object_get_member(object, "startAt")) {
    if (!JSON_NODE_HOLDS_VALUE(stamp) || json_node_get_value_type(stamp) != G_TYPE_INT64 ||
        json_node_get_int(stamp) <= 0) {
      out.error = "\"startAt\" must be whole milliseconds since 1970";
      return out;
    }
    out.startAtMs = json_node_get_int(stamp);
  }
  JsonNode* action = json_object_get_member(object, "action");
  if (action == nullptr || !JSON_NODE_HOLDS_VALUE(action) ||
      json_node_get_value_type(action) != G_TYPE_STRING) {
    out.error = "\"action\" must name a command";
    return out;
  }
  // The action name and the whole payload go to ParseJsonCommand; its 404 becomes "no such
  // action", and any other failure passes its own error on.
  JsonCommandResult parsed = ParseJsonCommand(json_node_get_string(action), payload);
  if (!parsed.command) {
    out.error = parsed.status == 404 ? "no such action" : parsed.error;
    return out;
  }
  out.command = std::move(parsed.command);
  return out;
}

// An empty error gives {"room":…,"id":…,"ok":true}; a failure sets ok to false and adds the error.
// The id node is copied because the parser owns its root and frees it on return.
std::string RoomResultJson(std::string_view room, const std::string& idJson,
                           std::string_view error) {
  BuilderPtr builder(json_builder_new());
  JsonBuilder* b = builder.get();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "room");
  json_builder_add_string_value(b, std::string(room).c_str());
  if (!idJson.empty()) {
    // The id was read from JSON and written back as JSON, so it parses again.
    ParserPtr parser(json_parser_new());
    if (json_parser_load_from_data(parser.get(), idJson.data(),
                                   static_cast<gssize>(idJson.size()), nullptr)) {
      json_builder_set_member_name(b, "id");
      json_builder_add_value(b, json_node_copy(json_parser_get_root(parser.get())));
    }
  }
  json_builder_set_member_name(b, "ok");
  json_builder_add_boolean_value(b, error.empty());
  if (!error.empty()) {
    json_builder_set_member_name(b, "error");
    json_builder_add_string_value(b, std::string(error).c_str());
  }
  json_builder_end_object(b);
  return GenerateBuilt(b);
}

// The display report is parsed back from its own JSON text so that members can be removed and
// added before it is written out again.
std::string RoomStateJson(const DisplayReport& report, const RoomInfo& info) {
  const std::string display = DisplayReportJson(report);
  ParserPtr parser(json_parser_new());
  if (!json_parser_load_from_data(parser.get(), display.data(),
                                  static_cast<gssize>(display.size()), nullptr)) {
    return OfflineStateJson(info);  // cannot happen: the report is always an object
  }
  JsonNode* root = json_parser_get_root(parser.get());
  JsonObject* object = json_node_get_object(root);
  // The role is the asking caller's; a broadcast state has no caller.
  json_object_remove_member(object, "role");
  AddRoomMembers(object, info, true);
  return Generate(root);
}

// The clock offset is cleared first, so an offline state never reports one.
std::string OfflineStateJson(const RoomInfo& info) {
  JsonObject* object = json_object_new();
  RoomInfo without = info;
  without.clockOffsetMs.reset();
  AddRoomMembers(object, without, false);
  JsonNode* root = json_node_new(JSON_NODE_OBJECT);
  json_node_take_object(root, object);
  std::string out = Generate(root);
  json_node_unref(root);
  return out;
}

// For example, wall 5000 and stamp 4500 give an offset of 500, so counting started 500 ms ago. A
// stamp of 5300 gives -300, which clamps to 0. A stamp of 2000 gives 3000, which is outside one
// second and is returned as a clock offset with no start.
StampedStart CountFromStamp(int64_t stampMs, int64_t wallNowMs) {
  const int64_t offset = wallNowMs - stampMs;
  StampedStart start;
  if (offset > 1000 || offset < -1000) {
    start.clockOffsetMs = offset;
    return start;
  }
  start.startedAgoMs = std::max<int64_t>(0, offset);
  return start;
}

// A state is due when none was sent yet or it differs from the last one sent; an unchanged state
// is due again only once the repeat interval has passed.
bool RoomPublishSchedule::StateDue(const std::string& state) const {
  if (!lastState_ || *lastState_ != state) return true;
  return MsUntilStateRepeat() == 0;
}

void RoomPublishSchedule::StateSent(const std::string& state) {
  lastState_ = state;
  lastStateMs_ = clock_.NowMs();
}

int64_t RoomPublishSchedule::MsUntilStateRepeat() const {
  if (!lastState_) return 0;
  return std::max<int64_t>(0, lastStateMs_ + kStateRepeatMs - clock_.NowMs());
}

// -1 means do not send, for an empty picture or one equal to the last sent; 0 means send now; any
// other value is the wait left before kPictureGapMs has passed since the last picture.
int64_t RoomPublishSchedule::PictureWaitMs(const std::vector<uint8_t>& jpeg) const {
  if (jpeg.empty()) return -1;
  if (!lastPicture_) return 0;
  if (*lastPicture_ == jpeg) return -1;
  return std::max<int64_t>(0, lastPictureMs_ + kPictureGapMs - clock_.NowMs());
}

void RoomPublishSchedule::PictureSent(const std::vector<uint8_t>& jpeg) {
  lastPicture_ = jpeg;
  lastPictureMs_ = clock_.NowMs();
}

// Forgetting both makes the next state and picture go out at once after the reconnect.
void RoomPublishSchedule::Reconnected() {
  lastState_.reset();
  lastPicture_.reset();
}
