#pragma once
// The numbers that open every command line (field 1) and the two TCP ports a server listens on.
#include <cstdint>

enum class CommandCode : int {
  PingCommand = 1,
  TextCommand = 2,
  ClockCommand = 3,
  CountdownCommand = 4,
  PictureCommand = 200,
  EffectCommand = 201,
  IdentifyCommand = 248,
  ScreenModeCommand = 249,
  UploadCommand = 250,
  // 251 and 252 are accepted and ignored by the server; they have no name of their own.
  InfoCommand = 253,
  PreviewCommand = 254,
  MachineCommand = 255,
};

// Commands and replies travel on the command port; the image port (always the command port
// + 1) carries one identification line towards the server and preview bytes back.
inline constexpr uint16_t kDefaultCommandPort = 5008;
constexpr uint16_t ImagePortFor(uint16_t commandPort) {
  return static_cast<uint16_t>(commandPort + 1);
}
