/*
 * These tests feed RoomDirectory messages through Take, as a broker link would, and read the
 * results back through Find, Rooms and Groups. ReadRoomState is also tested on its own for members
 * of the wrong type. Each test builds its own empty directory, so no test depends on another
 * having run first.
 */
#include "rooms/room_directory.h"

#include <gtest/gtest.h>

namespace {

// A full state message, including members such as modeCode, blink and flash that no named field of
// RoomSummary holds; stateJson still keeps the whole text, as the check on stateJson below shows.
const char kHallB[] =
    R"({"mode":"countdown","modeCode":2,"clock":{"kind":0,"running":false},)"
    R"("countdown":{"state":"running","remaining":287,"colour":"FFFF00","stage":"warning",)"
    R"("shown":true},"text":"","colour":"FFFFFF","blink":{"on":false,"interval":600},)"
    R"("flash":false,"screen":"window","version":1,"online":true,"room":"hall-b",)"
    R"("groups":["floor1","north"],"address":"192.0.2.7",)"
    R"("ports":{"command":5008,"image":5009,"http":5010},"clockOffsetMs":-2300})";
// The same room once offline, with no mode, no http port and no clockOffsetMs, so the checks after
// it show that a new state resets what it leaves out instead of keeping the earlier values.
const char kGone[] =
    R"({"online":false,"room":"hall-b","groups":["floor1"],"address":"192.0.2.7",)"
    R"("ports":{"command":5008,"image":5009}})";

// Passes the text's own size as payloadBytes, as for a message received whole; only the test of a
// message dropped for its size gives a different count.
bool TakeText(RoomDirectory& directory, const std::string& topic, std::string_view payload) {
  return directory.Take(topic, payload, payload.size());
}

TEST(RoomDirectory, ReadsWhatARoomSaysOfItself) {
  RoomDirectory directory;
  ASSERT_TRUE(TakeText(directory, "qortavo/rooms/hall-b/state", kHallB));
  const RoomSummary* room = directory.Find("hall-b");
  ASSERT_NE(room, nullptr);
  EXPECT_TRUE(room->online);
  EXPECT_EQ(room->groups, (std::vector<std::string>{"floor1", "north"}));
  EXPECT_EQ(room->address, "192.0.2.7");
  EXPECT_EQ(room->commandPort, 5008);
  EXPECT_EQ(room->imagePort, 5009);
  EXPECT_EQ(room->httpPort, 5010);
  EXPECT_EQ(room->mode, "countdown");
  EXPECT_EQ(room->countdownState, "running");
  EXPECT_EQ(room->countdownRemaining, 287);
  EXPECT_EQ(room->countdownColour, "FFFF00");
  EXPECT_EQ(room->countdownStage, "warning");
  EXPECT_TRUE(room->countdownShown);
  EXPECT_EQ(room->clockOffsetMs, -2300);
  EXPECT_EQ(room->stateJson, kHallB);
  // The same state again changes nothing; the last will turns it offline but keeps it listed.
  EXPECT_FALSE(TakeText(directory, "qortavo/rooms/hall-b/state", kHallB));
  ASSERT_TRUE(TakeText(directory, "qortavo/rooms/hall-b/state", kGone));
  room = directory.Find("hall-b");
  ASSERT_NE(room, nullptr);
  EXPECT_FALSE(room->online);
  // Members missing from kGone read as empty, zero or absent rather than carrying over from
  // kHallB.
  EXPECT_EQ(room->mode, "");
  EXPECT_EQ(room->httpPort, 0);
  EXPECT_FALSE(room->clockOffsetMs.has_value());
}

TEST(RoomDirectory, BadOrForeignMessagesChangeNothing) {
  RoomDirectory directory;
  ASSERT_TRUE(TakeText(directory, "qortavo/rooms/hall-b/state", kHallB));
  const std::string big(RoomDirectory::kMaxStateBytes + 1, ' ');
  struct Case {
    std::string topic;
    std::string payload;
  };
  // Text that is not JSON, JSON that is not an object (an array and a string), a state one byte
  // over kMaxStateBytes, a leaf the directory does not read, a room name with "+" that IsRoomName
  // rejects, and a topic outside the rooms; Take must return false for each.
  const Case cases[] = {
      {"qortavo/rooms/hall-b/state", "not json"},
      {"qortavo/rooms/hall-b/state", "[1,2]"},
      {"qortavo/rooms/hall-b/state", "\"text\""},
      {"qortavo/rooms/hall-b/state", big},
      {"qortavo/rooms/hall-b/result", R"({"ok":true})"},
      {"qortavo/rooms/a+b/state", kHallB},
      {"qortavo/all/command", R"({"action":"clock"})"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(TakeText(directory, c.topic, c.payload)) << c.topic << " " << c.payload;
  }
  // A message the link did not keep because of its size says so by its byte count.
  EXPECT_FALSE(directory.Take("qortavo/rooms/c/state", "", RoomDirectory::kMaxStateBytes + 1));
  // Still one room with its first stateJson, so no rejected message left a trace, not even a
  // listing for room "c".
  ASSERT_EQ(directory.Rooms().size(), 1u);
  EXPECT_EQ(directory.Find("hall-b")->stateJson, kHallB);
}

TEST(RoomDirectory, MembersOfTheWrongTypeReadAsUnknown) {
  RoomSummary room;
  // "yes" is not a bool, 7 is not a string, "a/b" cannot be a group name because of the "/", 70000
  // is past the port range, "x" is not a number, countdown is not an object and mode is not a
  // string. The call still returns true because the whole message is an object.
  ASSERT_TRUE(ReadRoomState(
      R"({"online":"yes","groups":["ok",7,"a/b"],"ports":{"command":70000,"image":"x"},)"
      R"("countdown":5,"mode":3})",
      room));
  EXPECT_FALSE(room.online);
  EXPECT_EQ(room.groups, std::vector<std::string>{"ok"});
  EXPECT_EQ(room.commandPort, 0);
  EXPECT_EQ(room.imagePort, 0);
  EXPECT_EQ(room.countdownState, "");
  EXPECT_EQ(room.mode, "");
}

TEST(RoomDirectory, PicturesWaitForTheirRoomAndFollowItsChanges) {
  RoomDirectory directory;
  // Two short payloads that begin with the JPEG start bytes; only their bytes and the fact that
  // they differ matter here.
  const std::string jpeg1 = "\xff\xd8 one", jpeg2 = "\xff\xd8 two";
  // The broker may hand the kept picture over before the kept state.
  ASSERT_TRUE(TakeText(directory, "qortavo/rooms/hall-b/preview", jpeg1));
  // The picture is held, but the room is not listed until its state arrives.
  EXPECT_TRUE(directory.Rooms().empty());
  ASSERT_TRUE(TakeText(directory, "qortavo/rooms/hall-b/state", kHallB));
  const RoomSummary* room = directory.Find("hall-b");
  ASSERT_NE(room, nullptr);
  ASSERT_NE(room->preview, nullptr);
  EXPECT_EQ(std::string(room->preview->begin(), room->preview->end()), jpeg1);
  const uint64_t first = room->previewVersion;
  ASSERT_TRUE(TakeText(directory, "qortavo/rooms/hall-b/preview", jpeg2));
  // The version is only compared for change, never for a particular value.
  EXPECT_NE(directory.Find("hall-b")->previewVersion, first);
  // A new state keeps the picture.
  ASSERT_TRUE(TakeText(directory, "qortavo/rooms/hall-b/state", kGone));
  ASSERT_NE(directory.Find("hall-b")->preview, nullptr);
  // Empty messages take kept ones away: the picture, then the room.
  ASSERT_TRUE(directory.Take("qortavo/rooms/hall-b/preview", "", 0));
  EXPECT_EQ(directory.Find("hall-b")->preview, nullptr);
  ASSERT_TRUE(directory.Take("qortavo/rooms/hall-b/state", "", 0));
  EXPECT_EQ(directory.Find("hall-b"), nullptr);
  // The room is already gone, so the second removal changes nothing and returns false.
  EXPECT_FALSE(directory.Take("qortavo/rooms/hall-b/state", "", 0));
}

TEST(RoomDirectory, ListsRoomsByNameAndEveryGroupOnceUpToItsLimit) {
  RoomDirectory directory;
  // The names are added out of order, and every room lists "g2" before "g1"; Rooms must come back
  // sorted, and Groups sorted with each group once.
  for (const char* name : {"c", "a", "b"}) {
    const std::string state = std::string(R"({"online":true,"groups":["g2","g1"],"room":")") +
                              name + "\"}";
    ASSERT_TRUE(TakeText(directory, RoomTopic(name, "state"), state));
  }
  std::vector<std::string> names;
  for (const RoomSummary* room : directory.Rooms()) names.push_back(room->room);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(directory.Groups(), (std::vector<std::string>{"g1", "g2"}));
  // Fills the directory up to kMaxRooms; "{}" is an object, so it is a valid state with every
  // member unknown.
  for (size_t i = directory.Rooms().size(); i < RoomDirectory::kMaxRooms; ++i) {
    ASSERT_TRUE(TakeText(directory, RoomTopic("r" + std::to_string(i), "state"), "{}"));
  }
  EXPECT_FALSE(TakeText(directory, RoomTopic("one-too-many", "state"), "{}"));
  EXPECT_EQ(directory.Rooms().size(), RoomDirectory::kMaxRooms);
  // Rooms already known still change.
  EXPECT_TRUE(TakeText(directory, RoomTopic("a", "state"), R"({"online":false})"));
}

}  // namespace
