#pragma once
// Carries out one command from any front: changes the display through the display state's
// procedures, answers, and tells the front what else to do (write "OK" or "KILL", switch
// the screen mode, send a preview). Knows no sockets and reads no lines.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/commands.h"
#include "server/display_state.h"
#include "server/machine.h"
#include "server/media_store.h"

// The preview a controller was offered and what it has already received.
struct PreviewOffer {
  // Held from the offer to the fetch, so that the fetch sends exactly the bytes whose size
  // the controller was told, however many frames were made in between.
  std::shared_ptr<const std::vector<uint8_t>> offered;
  uint64_t offeredGeneration = 0;
  // Generation of the last preview handed to this controller's image connection.
  std::optional<uint64_t> deliveredGeneration;
};

// What the server keeps per command connection.
struct CommandClient {
  CommandClient(uint64_t connectionId, const Clock& clock, UploadBudget* budget = nullptr)
      : connection(connectionId), upload(clock, budget) {}

  uint64_t connection;    // the network side's id of the connection
  int32_t sessionId = 0;  // 0 until the controller identifies with "248#" and a number
  UploadReceiver upload;
  PreviewOffer preview;
};

// A preview to write to an image connection.
struct PreviewSend {
  uint64_t imageConnection = 0;
  std::shared_ptr<const std::vector<uint8_t>> jpeg;
};

inline constexpr uint8_t kOtherScreenMode = 0;

struct DispatchResult {
  // Replies for the asking connection, in order, without their line ends.
  std::vector<std::string> replies;
  // 1: write "OK" as well (slot reset); -1: write "KILL" and end the server; 0: nothing more.
  int code = 0;
  // Switch the output: 1 window, 2 full screen, anything else (kOtherScreenMode) the other
  // one.
  std::optional<uint8_t> screenMode;
  std::optional<PreviewSend> previewSend;
};

// What commands reach besides the display and the asking connection.
struct DispatchServices {
  MediaStore& media;
  ProgramRunner& programs;
  // The image connection that identified itself with this session id, if any. Session id 0
  // (never identified) is never looked up.
  std::function<std::optional<uint64_t>(int32_t sessionId)> findImageConnection;
  // The machine-name reply once a run of the system program gave it. Every controller asks
  // after connecting, and the answer cannot change while the server runs, so the program is
  // not started on the display's loop again.
  std::optional<std::string> machineNameReply = std::nullopt;
  // Starts a machine program beside the loop for the asking connection, which gets the
  // answer later. Without it the program is run here and answered at once.
  std::function<void(MachineRequest, uint64_t connection)> runMachine = nullptr;
};

// Carries out one command for client's connection. Texts in the command are UTF-8.
DispatchResult DispatchCommand(const Command& command, CommandClient& client,
                               DisplayContext& display, DispatchServices& services);

// Carries out one line (without its line end) received on client's connection, as
// ParseCommand reads it. The line is UTF-8. An empty line does nothing.
DispatchResult DispatchCommand(std::string_view line, CommandClient& client,
                               DisplayContext& display, DispatchServices& services);
