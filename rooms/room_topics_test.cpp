/*
 * Checks which names count as one printable topic level, and that RoomOfTopic gives a room only
 * for a well-formed topic with the requested leaf.
 */
#include "rooms/room_topics.h"

#include <gtest/gtest.h>

namespace {

TEST(RoomTopics, NamesAreOneTopicLevelOfPrintableUtf8) {
  struct Case {
    std::string name;
    bool good;
  };
  // Covers both sides of kMaxRoomNameBytes (64 passes, 65 fails). "Sala Überlin" shows that
  // multibyte UTF-8 passes, while the lone lead byte "\xc3" fails the UTF-8 check; tab and 0x7F
  // are control bytes.
  const Case cases[] = {
      {"hall-b", true},          {"Sala Überlin", true},     {std::string(64, 'r'), true},
      {"", false},               {std::string(65, 'r'), false}, {"a/b", false},
      {"a+", false},             {"#", false},               {"tab\there", false},
      {"\x7f", false},           {"\xc3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRoomName(c.name), c.good) << c.name;
}

TEST(RoomTopics, TheRoomOfATopicIsReadOnlyFromItsOwnLeaf) {
  EXPECT_EQ(RoomTopic("hall-b", "state"), "qortavo/rooms/hall-b/state");
  EXPECT_EQ(GroupCommandTopic("floor1"), "qortavo/groups/floor1/command");
  EXPECT_EQ(EveryRoomTopic("preview"), "qortavo/rooms/+/preview");
  struct Case {
    std::string topic;
    std::string leaf;
    std::optional<std::string> room;
  };
  // The cases refused are a leaf other than the one asked for, an empty room, a room of two
  // levels, no slash before the leaf, a different prefix, and a level after the leaf.
  const Case cases[] = {
      {"qortavo/rooms/hall-b/state", "state", "hall-b"},
      {"qortavo/rooms/hall-b/preview", "preview", "hall-b"},
      {"qortavo/rooms/hall-b/preview", "state", std::nullopt},
      {"qortavo/rooms//state", "state", std::nullopt},
      {"qortavo/rooms/a/b/state", "state", std::nullopt},
      {"qortavo/rooms/xstate", "state", std::nullopt},
      {"qortavo/groups/g/state", "state", std::nullopt},
      {"other/rooms/hall-b/state", "state", std::nullopt},
      {"qortavo/rooms/hall-b/state/more", "state", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RoomOfTopic(c.topic, c.leaf), c.room) << c.topic;
}

}  // namespace
