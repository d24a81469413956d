#pragma once
// The numbers that open every command line and reply (field 1), the two TCP ports a server
// listens on, and the size of the preview picture.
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
  InfoCommand = 253,
  PreviewCommand = 254,
  MachineCommand = 255,
};

// Accepted and ignored by the server; they have no name of their own.
inline constexpr int64_t kReservedCodes[] = {251, 252};

// A reply's code is that of the command it answers; this one answers a command the server
// did not recognise ("0#INCORRECT-CMD!").
inline constexpr int64_t kIncorrectCommandCode = 0;

// Commands and replies travel on the command port; the image port (always the command port
// + 1) carries one identification line towards the server and preview bytes back.
inline constexpr uint16_t kDefaultCommandPort = 5008;
constexpr uint16_t ImagePortFor(uint16_t commandPort) {
  return static_cast<uint16_t>(commandPort + 1);
}

// Every preview the server sends is a JPEG of this size, and the controller shows it so.
inline constexpr int kPreviewWidth = 490;
inline constexpr int kPreviewHeight = 276;
