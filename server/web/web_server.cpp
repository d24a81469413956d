#include "server/web/web_server.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <list>
#include <thread>

#include "base/side_context.h"
#include "codec/jpeg.h"
#include "server/clock_countdown.h"
#include "server/dispatcher.h"
#include "server/preview.h"
#include "server/web/json_display.h"
#include "server/web/uploaded_picture.h"
#include "server/web/web_page.h"
#include "server/web/web_sessions.h"
#include "protocol/replies.h"

namespace {

constexpr char kJsonType[] = "application/json";
constexpr char kApiPrefix[] = "/api/";
constexpr char kPicturesPrefix[] = "/api/pictures/";
// Frames scaled for a confidence monitor at once; each holds a copy of the frame.
constexpr int kMaxFrameJobs = 2;
// A WebSocket client only ever sends short commands.
constexpr guint64 kMaxIncomingMessageBytes = 8 * 1024;
constexpr gint kEventSendBufferBytes = 128 * 1024;
// The WebSocket close code for a server that cannot take the client now.
constexpr gushort kTryAgainLater = 1013;

void Respond(SoupServerMessage* msg, int status, const char* type, std::string_view body) {
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-store");
}

void RespondError(SoupServerMessage* msg, int status, std::string_view message) {
  Respond(msg, status, kJsonType, JsonError(message));
}

// A refusal made from the request's headers alone. The body is never read: the reply is
// written straight onto the connection, which is then closed, so a peer that announced a
// body too large cannot make the server receive it.
void RefuseBody(SoupServerMessage* msg, int status, std::string_view message) {
  GIOStream* stream = soup_server_message_steal_connection(msg);
  if (stream == nullptr) return;
  const std::string body = JsonError(message);
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " +
                            soup_status_get_phrase(static_cast<guint>(status)) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // A few hundred bytes fit into any socket's send buffer; a peer that has gone loses them.
  GOutputStream* out = g_io_stream_get_output_stream(stream);
  g_output_stream_write_all(out, reply.data(), reply.size(), nullptr, nullptr, nullptr);
  if (G_IS_SOCKET_CONNECTION(stream)) {
    g_socket_shutdown(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)), FALSE, TRUE,
                      nullptr);
  }
  g_io_stream_close(stream, nullptr, nullptr);
  g_object_unref(stream);
}

// Requests that change something must carry a header that a plain form or link of another
// site cannot send; a script of another site that sets it needs the server's leave first,
// which this server never gives.
constexpr char kNeedsRequestedWith[] =
    "requests that change the display need the header X-Requested-With";

bool FromScript(SoupMessageHeaders* headers) {
  const char* value = soup_message_headers_get_one(headers, "X-Requested-With");
  return value != nullptr && *value != '\0';
}

// A browser names the page behind a request in Origin. WebSockets are not held to the
// same-origin rule, and a form of another site may post here: a page of another site is
// refused for both. Tools that are not browsers send no Origin.
bool SameOrigin(SoupMessageHeaders* headers) {
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin == nullptr) return true;
  const char* host = soup_message_headers_get_one(headers, "Host");
  if (host == nullptr) return false;
  std::string_view o = origin;
  const size_t scheme = o.find("://");
  if (scheme == std::string_view::npos) return false;
  o.remove_prefix(scheme + 3);
  return g_ascii_strcasecmp(std::string(o).c_str(), host) == 0;
}

// The path below /api/, or nothing when the path is not under it.
std::optional<std::string_view> ApiName(std::string_view path) {
  if (path.substr(0, sizeof kApiPrefix - 1) != kApiPrefix) return std::nullopt;
  return path.substr(sizeof kApiPrefix - 1);
}

bool IsPicturePath(std::string_view path) {
  return path.substr(0, sizeof kPicturesPrefix - 1) == kPicturesPrefix;
}

std::optional<uint8_t> PictureSlot(std::string_view path) {
  const std::string_view name = path.substr(sizeof kPicturesPrefix - 1);
  if (name == "logo") return 1;
  if (name == "blank") return 2;
  return std::nullopt;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

constexpr char kLoginFirst[] = "log in first";
constexpr char kWatchOnly[] = "this login may watch but not change anything";
constexpr char kOtherSite[] = "not for pages of other sites";

// The peer's IPv4 address; nothing for a peer of another kind.
std::optional<Ipv4> PeerAddress(SoupServerMessage* msg) {
  GSocketAddress* address = soup_server_message_get_remote_address(msg);
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return std::nullopt;
  GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
  if (g_inet_address_get_family(inet) != G_SOCKET_FAMILY_IPV4) return std::nullopt;
  const guint8* bytes = g_inet_address_to_bytes(inet);
  return (Ipv4{bytes[0]} << 24) | (Ipv4{bytes[1]} << 16) | (Ipv4{bytes[2]} << 8) | bytes[3];
}

const char* RoleName(KeyProof proof) {
  return RoleOf(proof) == AccessRole::ViewOnly ? "view" : "full";
}

bool Changes(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

}  // namespace

// One WebSocket client of the live events.
struct EventClient {
  WebServer::Impl* impl = nullptr;
  SoupWebsocketConnection* conn = nullptr;  // owned reference
  GSocket* socket = nullptr;                // owned reference
  std::string role;
  std::string sessionId;  // empty on a server without keys
  KeyProof proof = KeyProof::None;
  bool stateDue = true;
  uint64_t sentPictureVersion = 0;
  int64_t lastPictureMs = 0;
  bool sentPicture = false;
  GSource* writable = nullptr;  // waits for room in the socket's send buffer
  guint timer = 0;              // waits for the picture rate to allow the next picture
  bool pushQueued = false;      // waits in the server's push queue
  gulong closedHandler = 0;
  gulong messageHandler = 0;
};

struct WebServer::Impl {
  Impl(DisplayContext& display, MediaStore& media, ProgramRunner& programs, LogFile& log,
       WebServerHooks hooks, AccessGate& gate, AccessConfig access)
      : display(display),
        media(media),
        programs(programs),
        log(log),
        hooks(std::move(hooks)),
        gate(gate),
        access(std::move(access)),
        sessions(display.clock),
        client(0, display.clock),
        services{media, programs, {}} {
    services.switches = this->access.switches;
    services.note = [this](std::string_view text) { Note(text); };
  }

  DisplayContext& display;
  MediaStore& media;
  ProgramRunner& programs;
  LogFile& log;
  WebServerHooks hooks;
  AccessGate& gate;
  const AccessConfig access;
  WebSessions sessions;
  RefusalNotes refusalNotes;
  guint sweepTimer = 0;
  // The web front's commands run as one more command client, which never identifies and so
  // never has an image connection.
  CommandClient client;
  DispatchServices services;

  SoupServer* server = nullptr;
  // Where the live events' sockets are watched; it outlives the clients.
  SideContext sockets;
  std::list<std::unique_ptr<EventClient>> clients;
  // Clients due a push of what changed, taken kEventPushesPerPass at a time.
  std::deque<EventClient*> pushQueue;
  guint pushSource = 0;
  // The picture the clients are sent, and its version, which moves only when the picture
  // looks different: a running clock is drawn five times a second, and four of those frames
  // are the same as the one before, which nobody needs sent again.
  std::shared_ptr<const std::vector<uint8_t>> picture;
  uint64_t pictureVersion = 0;
  std::string stateJson;  // the state last sent to the clients, role left out
  std::string stateForFull;  // the same for each role; empty until asked after a change
  std::string stateForView;
  int frameJobs = 0;
  bool uploadBusy = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  DisplayReport Report(const std::string& role) {
    DisplayReport r = ReportDisplay(display, hooks.screenMode ? hooks.screenMode() : 1, role);
    r.login = gate.KeyRequired();
    return r;
  }

  std::string StateJson(const std::string& role) { return DisplayReportJson(Report(role)); }

  // The state for the clients of one role, made once per change however many clients get
  // it.
  const std::string& StateFor(const std::string& role) {
    std::string& cached = role == "view" ? stateForView : stateForFull;
    if (cached.empty()) cached = StateJson(role);
    return cached;
  }

  void Note(std::string_view text) {
    if (hooks.note) hooks.note(text);
  }

  // --- who asks ---------------------------------------------------------------------------

  // The caller of a request: on a server with keys, the session its cookie names.
  struct Caller {
    bool known = false;  // may use the API at all
    KeyProof proof = KeyProof::None;
    std::string sessionId;
    bool MayChange() const { return RoleOf(proof) == AccessRole::Full; }
  };

  Caller CallerOf(SoupServerMessage* msg) {
    Caller caller;
    if (!gate.KeyRequired()) {
      caller.known = true;
      return caller;
    }
    const char* cookies =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Cookie");
    if (cookies == nullptr) return caller;
    std::optional<std::string> id = SessionIdFromCookies(cookies);
    if (!id) return caller;
    const std::optional<KeyProof> proof = sessions.Use(*id);
    if (!proof) return caller;
    caller.known = true;
    caller.proof = *proof;
    caller.sessionId = std::move(*id);
    return caller;
  }

  // Closes a connection from outside allowfrom as soon as the server has it, before a byte
  // of its request is read.
  static void OnRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->access.allowFrom.ranges.empty()) return;
    const std::optional<Ipv4> peer = PeerAddress(msg);
    if (peer && self->access.allowFrom.Allows(*peer)) return;
    if (peer && self->refusalNotes.ShouldReport(*peer, self->display.clock.NowMs())) {
      self->Note("Refused web connections from " + Ipv4Text(*peer) +
                 " because it is not in allowfrom");
    }
    if (GSocket* socket = soup_server_message_get_socket(msg)) {
      g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    }
  }

  // POST /api/login {"key":"…"}: a session for the right key, in a cookie.
  void Login(SoupServerMessage* msg, std::string_view method) {
    if (method != "POST") return RespondError(msg, 405, "log in with POST");
    const std::optional<Ipv4> peer = PeerAddress(msg);
    if (!peer) return RespondError(msg, 403, "only IPv4 peers may log in");
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    const LoginRequest request = ParseLoginRequest(
        std::string_view(body->data ? body->data : "", static_cast<size_t>(body->length)));
    if (!request.key) return RespondError(msg, 400, request.error);
    const AccessGate::KeyCheck check = gate.CheckKey(*peer, *request.key);
    using Outcome = AccessGate::KeyCheck::Outcome;
    if (check.outcome == Outcome::ShutOut) {
      if (refusalNotes.ShouldReport(*peer, display.clock.NowMs())) {
        Note("Refused web logins from " + Ipv4Text(*peer) + " because of too many wrong keys");
      }
      return RespondError(msg, 429, "too many wrong keys from this address: try again later");
    }
    if (check.outcome != Outcome::Granted) return RespondError(msg, 401, "wrong key");
    const std::optional<std::string> id = sessions.Open(check.proof);
    if (!id) {
      // Without fresh random bytes a session id could be guessed; nobody logs in instead.
      Note("The system's random source failed; a web login was refused");
      return RespondError(msg, 503, "the server cannot log anybody in now");
    }
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie",
                                SessionCookie(*id, soup_server_is_https(server)).c_str());
    Respond(msg, 200, kJsonType, StateJson(RoleName(check.proof)));
  }

  // POST /api/logout: ends the caller's session and the live events it has open.
  void Logout(SoupServerMessage* msg, std::string_view method) {
    if (method != "POST") return RespondError(msg, 405, "log out with POST");
    const Caller caller = CallerOf(msg);
    if (caller.known) {
      sessions.Close(caller.sessionId);
      CloseClientsOf([&](const EventClient& c) { return c.sessionId == caller.sessionId; });
    }
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie",
                                EndedSessionCookie(soup_server_is_https(server)).c_str());
    Respond(msg, 200, kJsonType, "{}");
  }

  template <typename Which>
  void CloseClientsOf(Which which) {
    std::vector<SoupWebsocketConnection*> closing;
    for (const auto& c : clients) {
      if (which(*c)) closing.push_back(c->conn);
    }
    for (SoupWebsocketConnection* conn : closing) {
      if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION,
                                        kLoginFirst);
      }
    }
  }

  // An open event connection is use of its session; one whose session has ended (logged
  // out elsewhere, or idle before it connected) is closed.
  void SweepSessions() {
    CloseClientsOf(
        [this](const EventClient& c) { return !c.sessionId.empty() && !sessions.Use(c.sessionId); });
    sessions.Expire();
  }

  // Carries out a parsed command for a caller of the given role; status and message of the
  // answer come back.
  std::pair<int, std::string> Carry(const JsonCommand& command, KeyProof proof) {
    // The dispatcher holds each command to the role of the key, as for a command connection.
    if (RoleOf(proof) != AccessRole::Full) return {403, kWatchOnly};
    client.proof = proof;
    if (command.machine && proof != KeyProof::AccessKey) {
      // Ending the server or the machine takes a login with the access key: a web front
      // without a key is open to every browser on the network, and stays without them.
      return {403, "machine commands need a login with the access key"};
    }
    // The switches of the access settings (set up with the services) decide the rest.
    const JsonCarryHooks carryHooks{hooks.switchScreenMode, hooks.quit, hooks.commandDone};
    const JsonCarryAnswer answer =
        CarryJsonCommand(command, client, display, services, carryHooks, "web");
    return {answer.status, answer.error};
  }

  // --- HTTP -------------------------------------------------------------------------------

  static void OnEarly(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view method = soup_server_message_get_method(msg);
    SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
    if (std::string_view(path) == "/api/events") {
      // The live events are watched only in a session; refused before the upgrade.
      if (!self->CallerOf(msg).known) {
        RespondError(msg, 401, kLoginFirst);
        return;
      }
      self->WatchBesideTheLoop(msg);
      return;
    }
    if (!Changes(method)) return;
    // What changes something is refused before its body is read: a request a plain form or
    // another site's page could make, and one the caller may not make.
    const auto refuse = [msg, method](int status, std::string_view message) {
      if (method == "DELETE") {
        RespondError(msg, status, message);
      } else {
        RefuseBody(msg, status, message);
      }
    };
    if (!FromScript(headers)) return refuse(403, kNeedsRequestedWith);
    if (!SameOrigin(headers)) return refuse(403, kOtherSite);
    const std::optional<std::string_view> name = ApiName(path);
    const bool loginOrOut = name && (*name == "login" || *name == "logout");
    if (!loginOrOut) {
      const Caller caller = self->CallerOf(msg);
      if (!caller.known) return refuse(401, kLoginFirst);
      if (!caller.MayChange()) return refuse(403, kWatchOnly);
    }
    if (method == "DELETE") return;
    const bool upload = IsPicturePath(path);
    const size_t limit = upload ? kMaxUploadBytes : kMaxJsonCommandBytes;
    if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH &&
        soup_message_headers_get_encoding(headers) != SOUP_ENCODING_NONE) {
      RefuseBody(msg, 411, "the request needs a Content-Length");
      return;
    }
    if (static_cast<uint64_t>(soup_message_headers_get_content_length(headers)) > limit) {
      RefuseBody(msg, 413, "the body is too large");
      return;
    }
    if (upload && self->uploadBusy) {
      RefuseBody(msg, 409, "another picture is being stored");
      return;
    }
    self->WatchBody(msg, upload ? kUploadBodyTimeoutMs : kCommandBodyTimeoutMs);
  }

  // The live events' connections mostly wait, and there may be hundreds of them: their
  // sockets are watched in a side context, so that they do not lengthen every pass of the
  // loop (and with it every answer to a controller). The connection is made, and its socket's
  // watch attached, while the switching answer is being written; the side context is the
  // thread's default around that.
  void WatchBesideTheLoop(SoupServerMessage* msg) {
    g_signal_connect(msg, "wrote-informational", G_CALLBACK(+[](SoupServerMessage*, gpointer p) {
                       static_cast<SideContext*>(p)->Enter();
                     }),
                     &sockets);
    g_signal_connect_after(msg, "wrote-informational",
                           G_CALLBACK(+[](SoupServerMessage*, gpointer p) {
                             static_cast<SideContext*>(p)->Leave();
                           }),
                           &sockets);
  }

  // A peer that stops sending its body half way would hold its connection and buffer
  // forever; after the time-out the connection is closed.
  void WatchBody(SoupServerMessage* msg, int timeoutMs) {
    GSocket* socket = soup_server_message_get_socket(msg);
    if (socket == nullptr) return;
    g_object_ref(socket);
    const guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(timeoutMs),
        +[](gpointer s) -> gboolean {
          g_socket_shutdown(static_cast<GSocket*>(s), TRUE, TRUE, nullptr);
          return G_SOURCE_REMOVE;
        },
        socket, g_object_unref);
    auto* holder = new guint(timer);
    g_object_set_data_full(G_OBJECT(msg), "tavo-body-timer", holder, +[](gpointer p) {
      auto* id = static_cast<guint*>(p);
      if (*id != 0) g_source_remove(*id);
      delete id;
    });
    auto stop = +[](SoupServerMessage* m, gpointer) {
      auto* id = static_cast<guint*>(g_object_get_data(G_OBJECT(m), "tavo-body-timer"));
      if (id != nullptr && *id != 0) {
        g_source_remove(*id);
        *id = 0;
      }
    };
    g_signal_connect(msg, "got-body", G_CALLBACK(stop), nullptr);
    g_signal_connect(msg, "finished", G_CALLBACK(stop), nullptr);
  }

  static void OnRequest(SoupServer*, SoupServerMessage* msg, const char* pathText, GHashTable* query,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view path = pathText;
    const std::string_view method = soup_server_message_get_method(msg);
    if (path == "/" || path == "/view") {
      if (method != "GET" && method != "HEAD") {
        RespondError(msg, 405, "only GET");
        return;
      }
      Respond(msg, 200, "text/html; charset=utf-8", path == "/" ? ControlPage() : ViewPage());
      return;
    }
    const std::optional<std::string_view> name = ApiName(path);
    if (!name) {
      RespondError(msg, 404, "not found");
      return;
    }
    if (self->gate.KeyRequired()) {
      if (*name == "login") return self->Login(msg, method);
      if (*name == "logout") return self->Logout(msg, method);
    }
    const Caller caller = self->CallerOf(msg);
    if (!caller.known) return RespondError(msg, 401, kLoginFirst);
    if (Changes(method) && !caller.MayChange()) return RespondError(msg, 403, kWatchOnly);
    if (*name == "state") {
      if (method != "GET") return RespondError(msg, 405, "only GET");
      Respond(msg, 200, kJsonType, self->StateJson(RoleName(caller.proof)));
      return;
    }
    if (*name == "rooms" || name->substr(0, 6) == "rooms/") {
      self->Rooms(msg, *name, method, caller, query);
      return;
    }
    if (*name == "preview.jpg") {
      if (method != "GET") return RespondError(msg, 405, "only GET");
      self->SendPreview(msg);
      return;
    }
    if (*name == "frame.jpg") {
      if (method != "GET") return RespondError(msg, 405, "only GET");
      self->SendFrame(msg, query);
      return;
    }
    if (IsPicturePath(path)) {
      self->Pictures(msg, path, method, caller.proof);
      return;
    }
    if (method != "POST") return RespondError(msg, 405, "commands are sent with POST");
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    const std::string_view bodyText(body->data ? body->data : "", static_cast<size_t>(body->length));
    const JsonCommandResult parsed = ParseJsonCommand(*name, bodyText);
    if (!parsed.command) {
      RespondError(msg, parsed.status, parsed.error);
      return;
    }
    const auto [status, error] = self->Carry(*parsed.command, caller.proof);
    if (status != 200) {
      RespondError(msg, status, error);
      return;
    }
    Respond(msg, 200, kJsonType, self->StateJson(RoleName(caller.proof)));
  }

  // --- the rooms of the broker ------------------------------------------------------------

  void Rooms(SoupServerMessage* msg, std::string_view name, std::string_view method,
             const Caller& caller, GHashTable* query) {
    WebRooms* rooms = hooks.rooms ? hooks.rooms() : nullptr;
    if (rooms == nullptr) {
      return RespondError(msg, 404, "this server has no broker link, so it shows no rooms");
    }
    if (name == "rooms") {
      // HEAD asks whether this server shows rooms at all, without following them.
      if (method == "HEAD") return Respond(msg, 200, kJsonType, "{}");
      if (method != "GET") return RespondError(msg, 405, "only GET");
      return Respond(msg, 200, kJsonType, rooms->ListJson());
    }
    if (name == "rooms/command") {
      if (method != "POST") return RespondError(msg, 405, "commands are sent with POST");
      SoupMessageBody* body = soup_server_message_get_request_body(msg);
      const std::string_view text(body->data ? body->data : "", static_cast<size_t>(body->length));
      const WebRooms::SendAnswer answer =
          rooms->Send(text, caller.proof == KeyProof::AccessKey, access.switches);
      if (answer.status != 200) return RespondError(msg, answer.status, answer.error);
      return Respond(msg, 200, kJsonType, "{\"sent\":" + std::to_string(answer.sent) + "}");
    }
    // rooms/<room>/preview.jpg, the name escaped as one path segment.
    constexpr std::string_view kPreview = "/preview.jpg";
    const std::string_view rest = name.substr(6);
    if (rest.size() <= kPreview.size() || rest.substr(rest.size() - kPreview.size()) != kPreview) {
      return RespondError(msg, 404, "not found");
    }
    if (method != "GET") return RespondError(msg, 405, "only GET");
    const std::string_view escaped = rest.substr(0, rest.size() - kPreview.size());
    char* unescaped = g_uri_unescape_segment(escaped.data(), escaped.data() + escaped.size(), "/");
    const std::string room = unescaped ? unescaped : "";
    g_free(unescaped);
    uint64_t version = 0;
    const std::shared_ptr<const std::vector<uint8_t>> jpeg =
        room.empty() ? nullptr : rooms->Preview(room, version);
    if (!jpeg || jpeg->empty()) return RespondError(msg, 404, "no picture of this room");
    Respond(msg, 200, "image/jpeg",
            std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
    // The page asks for each version of a picture by its number: that picture never changes,
    // so the browser may keep it.
    const char* asked =
        query != nullptr ? static_cast<const char*>(g_hash_table_lookup(query, "v")) : nullptr;
    if (asked != nullptr && std::to_string(version) == asked) {
      soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                   "Cache-Control", "private, max-age=86400");
    }
  }

  void SendPreview(SoupServerMessage* msg) {
    std::shared_ptr<const std::vector<uint8_t>> jpeg;
    {
      std::lock_guard<std::mutex> guard(display.preview.lock);
      jpeg = display.preview.jpeg;
    }
    if (!jpeg || jpeg->empty()) {
      RespondError(msg, 503, "no picture has been made yet");
      return;
    }
    Respond(msg, 200, "image/jpeg",
            std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
  }

  // The frame on screen, scaled to at most the asked width. The copy is taken on the loop
  // (one memory copy); scaling and encoding run on a thread of their own.
  void SendFrame(SoupServerMessage* msg, GHashTable* query) {
    int maxWidth = 1920;
    if (query != nullptr) {
      if (const auto* text = static_cast<const char*>(g_hash_table_lookup(query, "width"))) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || value < 16 || value > 1920) {
          RespondError(msg, 400, "width must be a whole number from 16 to 1920");
          return;
        }
        maxWidth = static_cast<int>(value);
      }
    }
    if (frameJobs >= kMaxFrameJobs) {
      RespondError(msg, 503, "busy, try again");
      return;
    }
    auto pixels = std::make_shared<std::vector<uint8_t>>();
    int width = 0, height = 0, stride = 0;
    if (!hooks.copyFrame || !hooks.copyFrame(*pixels, width, height, stride)) {
      RespondError(msg, 503, "no frame has been drawn yet");
      return;
    }
    const int outWidth = std::min(maxWidth, width);
    const int outHeight = std::max(1, height * outWidth / width);
    ++frameJobs;
    soup_server_message_pause(msg);
    g_object_ref(msg);
    std::weak_ptr<bool> weakAlive = alive;
    std::thread([this, msg, pixels, width, height, stride, outWidth, outHeight, weakAlive] {
      const FrameView view{pixels->data(), width, height, stride};
      SmallPicture small;
      std::vector<uint32_t> scratch;
      DownscaleFrame(view, outWidth, outHeight, small, scratch);
      auto jpeg = std::make_shared<std::vector<uint8_t>>();
      {
        JpegEncoder encoder;
        // The small picture holds cairo's 32-bit words, as the preview does.
        std::optional<std::vector<uint8_t>> encoded = encoder.Encode(
            reinterpret_cast<const uint8_t*>(small.pixels.data()), small.width, small.height,
            static_cast<size_t>(small.width) * 4, PixelFormat::Rgb24Words, 85,
            ChromaSampling::Half);
        if (encoded) *jpeg = std::move(*encoded);
      }
      struct Done {
        Impl* self;
        SoupServerMessage* msg;
        std::shared_ptr<std::vector<uint8_t>> jpeg;
        std::weak_ptr<bool> alive;
      };
      g_idle_add(
          +[](gpointer p) -> gboolean {
            std::unique_ptr<Done> done(static_cast<Done*>(p));
            if (!done->alive.expired()) {
              --done->self->frameJobs;
              if (done->jpeg->empty()) {
                RespondError(done->msg, 500, "the frame could not be encoded");
              } else {
                Respond(done->msg, 200, "image/jpeg",
                        std::string_view(reinterpret_cast<const char*>(done->jpeg->data()),
                                         done->jpeg->size()));
              }
              soup_server_message_unpause(done->msg);
            }
            g_object_unref(done->msg);
            return G_SOURCE_REMOVE;
          },
          new Done{this, msg, jpeg, weakAlive});
    }).detach();
  }

  void Pictures(SoupServerMessage* msg, std::string_view path, std::string_view method,
                KeyProof proof) {
    const std::optional<uint8_t> slot = PictureSlot(path);
    if (!slot) return RespondError(msg, 404, "no such picture: use logo or blank");
    if (method == "DELETE") {
      const auto [status, error] = Carry(JsonCommand{{"250#10#" + std::to_string(*slot)}}, proof);
      if (status != 200) return RespondError(msg, status, error);
      Respond(msg, 200, kJsonType, StateJson(RoleName(proof)));
      return;
    }
    if (method != "PUT") return RespondError(msg, 405, "pictures are sent with PUT");
    if (uploadBusy) return RespondError(msg, 409, "another picture is being stored");
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    uploadBusy = true;
    soup_server_message_pause(msg);
    g_object_ref(msg);
    std::weak_ptr<bool> weakAlive = alive;
    const uint8_t pictureSlot = *slot;
    // Checking and converting the picture takes a while for a large one, so it runs beside
    // the display loop; storing it goes through the media store on the loop, as a
    // controller's upload does.
    std::thread([this, msg, bytes, pictureSlot, weakAlive] {
      gsize size = 0;
      const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
      auto prepared = std::make_shared<UploadedPicture>(
          PrepareUploadedPicture(std::span<const uint8_t>(data, size)));
      g_bytes_unref(bytes);
      struct Done {
        Impl* self;
        SoupServerMessage* msg;
        uint8_t slot;
        std::shared_ptr<UploadedPicture> prepared;
        std::weak_ptr<bool> alive;
      };
      g_idle_add(
          +[](gpointer p) -> gboolean {
            std::unique_ptr<Done> done(static_cast<Done*>(p));
            if (!done->alive.expired()) {
              done->self->FinishPicture(done->msg, done->slot, *done->prepared);
            }
            g_object_unref(done->msg);
            return G_SOURCE_REMOVE;
          },
          new Done{this, msg, pictureSlot, prepared, weakAlive});
    }).detach();
  }

  // Hands a checked picture to the media store, which answers once the picture and the
  // configuration naming it are on disk; the request stays paused until then.
  void FinishPicture(SoupServerMessage* msg, uint8_t slot, UploadedPicture& prepared) {
    if (prepared.jpeg.empty()) {
      uploadBusy = false;
      RespondError(msg, prepared.status, prepared.error);
      soup_server_message_unpause(msg);
      return;
    }
    CompletedUpload upload;
    upload.slot = slot;
    upload.bytes = std::move(prepared.jpeg);
    g_object_ref(msg);
    std::weak_ptr<bool> weakAlive = alive;
    media.FinishUpload(std::move(upload), [this, msg, weakAlive](std::string reply) {
      if (!weakAlive.expired()) {
        uploadBusy = false;
        if (hooks.commandDone) hooks.commandDone();
        if (reply == kUploadFailedReply) {
          RespondError(msg, 500, "the picture could not be stored");
        } else {
          Respond(msg, 200, kJsonType, StateJson("full"));
        }
        soup_server_message_unpause(msg);
      }
      g_object_unref(msg);
    });
  }

  // --- WebSocket ----------------------------------------------------------------------------

  static void OnWebSocket(SoupServer*, SoupServerMessage* msg, const char*,
                          SoupWebsocketConnection* conn, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!SameOrigin(soup_server_message_get_request_headers(msg))) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, kOtherSite);
      return;
    }
    const Caller caller = self->CallerOf(msg);
    if (!caller.known) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, kLoginFirst);
      return;
    }
    if (self->clients.size() >= kMaxEventClients) {
      soup_websocket_connection_close(conn, kTryAgainLater, "too many viewers");
      return;
    }
    GSocket* socket = soup_server_message_get_socket(msg);
    if (socket == nullptr) {
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_SERVER_ERROR, nullptr);
      return;
    }
    // A viewer needs room for about one picture in flight. Left to grow, the kernel's buffer
    // for each socket would take megabytes for a viewer that does not read.
    g_socket_set_option(socket, SOL_SOCKET, SO_SNDBUF, kEventSendBufferBytes, nullptr);
    auto client = std::make_unique<EventClient>();
    client->impl = self;
    client->conn = static_cast<SoupWebsocketConnection*>(g_object_ref(conn));
    client->socket = static_cast<GSocket*>(g_object_ref(socket));
    client->role = RoleName(caller.proof);
    client->proof = caller.proof;
    client->sessionId = caller.sessionId;
    soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxIncomingMessageBytes);
    EventClient* raw = client.get();
    client->closedHandler =
        g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer c) {
                           auto* ec = static_cast<EventClient*>(c);
                           ec->impl->RemoveClient(ec);
                         }),
                         raw);
    client->messageHandler = g_signal_connect(
        conn, "message",
        G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer c) {
          auto* ec = static_cast<EventClient*>(c);
          ec->impl->OnClientMessage(ec, type, message);
        }),
        raw);
    // The new client gets the current state now; only later changes are pushed again.
    if (self->clients.empty()) {
      // Nothing followed the changes while nobody watched.
      self->stateJson = self->StateJson("");
      self->stateForFull.clear();
      self->stateForView.clear();
    }
    self->clients.push_back(std::move(client));
    self->Push(raw);
  }

  void OnClientMessage(EventClient* c, gint type, GBytes* message) {
    if (c->role != "full" || type != SOUP_WEBSOCKET_DATA_TEXT) {
      soup_websocket_connection_close(c->conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION,
                                      "this connection may not send commands");
      return;
    }
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    const std::string_view text(bytes, size);
    // {"command":"countdown","minutes":5}: the name picks the command and the other members
    // are its arguments, as in the body of the same command over HTTP.
    std::string name;
    {
      std::unique_ptr<JsonParser, ObjectUnref> parser(json_parser_new());
      if (json_parser_load_from_data(parser.get(), text.data(), static_cast<gssize>(size),
                                     nullptr)) {
        JsonNode* root = json_parser_get_root(parser.get());
        if (root != nullptr && JSON_NODE_HOLDS_OBJECT(root)) {
          const char* value =
              json_object_get_string_member_with_default(json_node_get_object(root), "command", "");
          name = value ? value : "";
        }
      }
    }
    // A command is use of the session; one sent after the session ended closes the socket.
    if (!c->sessionId.empty() && !sessions.Use(c->sessionId)) {
      soup_websocket_connection_close(c->conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION,
                                      kLoginFirst);
      return;
    }
    std::string reply;
    const JsonCommandResult parsed = ParseJsonCommand(name, text);
    if (!parsed.command) {
      reply = JsonError(parsed.error);
    } else {
      const auto [status, error] = Carry(*parsed.command, c->proof);
      if (status != 200) reply = JsonError(error);
    }
    if (!reply.empty()) soup_websocket_connection_send_text(c->conn, reply.c_str());
  }

  void QueuePush(EventClient* c) {
    if (c->pushQueued) return;
    c->pushQueued = true;
    pushQueue.push_back(c);
    if (pushSource != 0) return;
    // At the priority of the network events, so that each pass serves both.
    pushSource = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          auto* impl = static_cast<Impl*>(p);
          for (size_t i = 0; i < kEventPushesPerPass && !impl->pushQueue.empty(); ++i) {
            EventClient* next = impl->pushQueue.front();
            impl->pushQueue.pop_front();
            next->pushQueued = false;
            impl->Push(next);
          }
          if (!impl->pushQueue.empty()) return G_SOURCE_CONTINUE;
          impl->pushSource = 0;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void StopPushes() {
    if (pushSource != 0) g_source_remove(pushSource);
    pushSource = 0;
    for (EventClient* c : pushQueue) c->pushQueued = false;
    pushQueue.clear();
  }

  void RemoveClient(EventClient* c) {
    if (c->pushQueued) {
      pushQueue.erase(std::find(pushQueue.begin(), pushQueue.end(), c));
      c->pushQueued = false;
    }
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (it->get() != c) continue;
      std::unique_ptr<EventClient> owned = std::move(*it);
      clients.erase(it);
      Release(*owned);
      return;
    }
  }

  static void Release(EventClient& c) {
    if (c.writable != nullptr) {
      g_source_destroy(c.writable);
      g_source_unref(c.writable);
      c.writable = nullptr;
    }
    if (c.timer != 0) g_source_remove(c.timer);
    c.timer = 0;
    g_signal_handler_disconnect(c.conn, c.closedHandler);
    g_signal_handler_disconnect(c.conn, c.messageHandler);
    if (soup_websocket_connection_get_state(c.conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(c.conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
    g_object_unref(c.conn);
    g_object_unref(c.socket);
  }

  // Sends what a client is due, as far as its connection takes it: the newest state and
  // the newest picture, never a backlog. A client whose send buffer is full gets nothing
  // until it has room again; by then only the newest of everything is sent.
  void Push(EventClient* c) {
    if (soup_websocket_connection_get_state(c->conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
    if ((g_socket_condition_check(c->socket, G_IO_OUT) & G_IO_OUT) == 0) {
      WaitWritable(c);
      return;
    }
    if (c->stateDue) {
      c->stateDue = false;
      soup_websocket_connection_send_text(c->conn, StateFor(c->role).c_str());
    }
    TakeNewestPicture();
    if (!picture || (c->sentPicture && c->sentPictureVersion == pictureVersion)) return;
    const int64_t now = display.clock.NowMs();
    const int64_t gap = 1000 / kMaxPicturesPerSecond;
    if (c->sentPicture && now - c->lastPictureMs < gap) {
      WaitForRate(c, gap - (now - c->lastPictureMs));
      return;
    }
    if ((g_socket_condition_check(c->socket, G_IO_OUT) & G_IO_OUT) == 0) {
      WaitWritable(c);
      return;
    }
    soup_websocket_connection_send_binary(c->conn, picture->data(), picture->size());
    c->sentPicture = true;
    c->sentPictureVersion = pictureVersion;
    c->lastPictureMs = now;
  }

  // Takes the newest preview as the picture to send when it looks different from the one
  // taken before. True when the picture changed. A failed preview leaves the last picture.
  bool TakeNewestPicture() {
    std::shared_ptr<const std::vector<uint8_t>> jpeg;
    {
      std::lock_guard<std::mutex> guard(display.preview.lock);
      jpeg = display.preview.jpeg;
    }
    if (!jpeg || jpeg->empty() || jpeg == picture) return false;
    const bool changed = !picture || *picture != *jpeg;
    picture = std::move(jpeg);
    if (changed) ++pictureVersion;
    return changed;
  }

  void WaitWritable(EventClient* c) {
    if (c->writable != nullptr) return;
    c->writable = g_socket_create_source(c->socket, G_IO_OUT, nullptr);
    GSocketSourceFunc ready = +[](GSocket*, GIOCondition, gpointer p) -> gboolean {
                            auto* ec = static_cast<EventClient*>(p);
                            g_source_unref(ec->writable);
                            ec->writable = nullptr;
                            ec->impl->Push(ec);
                            return G_SOURCE_REMOVE;
    };
    g_source_set_callback(c->writable, G_SOURCE_FUNC(ready), c, nullptr);
    g_source_attach(c->writable, nullptr);
  }

  void WaitForRate(EventClient* c, int64_t delayMs) {
    if (c->timer != 0) return;
    c->timer = g_timeout_add(static_cast<guint>(std::max<int64_t>(1, delayMs)),
                             +[](gpointer p) -> gboolean {
                               auto* ec = static_cast<EventClient*>(p);
                               ec->timer = 0;
                               ec->impl->Push(ec);
                               return G_SOURCE_REMOVE;
                             },
                             c);
  }
};

WebServer::WebServer(DisplayContext& display, MediaStore& media, ProgramRunner& programs,
                     LogFile& log, WebServerHooks hooks, AccessGate& gate, AccessConfig access)
    : impl_(std::make_unique<Impl>(display, media, programs, log, std::move(hooks), gate,
                                   std::move(access))) {}

WebServer::~WebServer() { Close(); }

bool WebServer::Open(uint16_t port, std::string& error) {
  Close();
  impl_->server = soup_server_new("server-header", "QorTavo", nullptr);
  g_signal_connect(impl_->server, "request-started", G_CALLBACK(Impl::OnRequestStarted),
                   impl_.get());
  soup_server_add_early_handler(impl_->server, nullptr, Impl::OnEarly, impl_.get(), nullptr);
  soup_server_add_handler(impl_->server, nullptr, Impl::OnRequest, impl_.get(), nullptr);
  // No compression of the live events: they are mostly JPEG pictures, which do not shrink,
  // and deflating each one for every viewer cost far more than sending it.
  soup_server_remove_websocket_extension(impl_->server, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
  soup_server_add_websocket_handler(impl_->server, "/api/events", nullptr, nullptr,
                                    Impl::OnWebSocket, impl_.get(), nullptr);
  soup_server_add_early_handler(impl_->server, "/api/events", Impl::OnEarly, impl_.get(),
                                nullptr);
  GError* gerror = nullptr;
  bool listening = false;
  if (impl_->access.listenAddress) {
    const Ipv4 ip = *impl_->access.listenAddress;
    const guint8 bytes[4] = {static_cast<guint8>(ip >> 24), static_cast<guint8>(ip >> 16),
                             static_cast<guint8>(ip >> 8), static_cast<guint8>(ip)};
    std::unique_ptr<GInetAddress, ObjectUnref> inet(
        g_inet_address_new_from_bytes(bytes, G_SOCKET_FAMILY_IPV4));
    std::unique_ptr<GSocketAddress, ObjectUnref> address(
        g_inet_socket_address_new(inet.get(), port));
    listening = soup_server_listen(impl_->server, address.get(),
                                   static_cast<SoupServerListenOptions>(0), &gerror);
  } else {
    listening = soup_server_listen_all(impl_->server, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &gerror);
  }
  if (listening && impl_->gate.KeyRequired()) {
    impl_->sweepTimer = g_timeout_add(
        static_cast<guint>(kSessionSweepMs),
        +[](gpointer p) -> gboolean {
          static_cast<Impl*>(p)->SweepSessions();
          return G_SOURCE_CONTINUE;
        },
        impl_.get());
  }
  if (!listening) {
    error = gerror ? gerror->message : "unknown error";
    g_clear_error(&gerror);
    g_object_unref(impl_->server);
    impl_->server = nullptr;
    return false;
  }
  return true;
}

void WebServer::Close() {
  if (impl_->sweepTimer != 0) g_source_remove(impl_->sweepTimer);
  impl_->sweepTimer = 0;
  impl_->StopPushes();
  while (!impl_->clients.empty()) {
    std::unique_ptr<EventClient> c = std::move(impl_->clients.front());
    impl_->clients.pop_front();
    Impl::Release(*c);
  }
  if (impl_->server != nullptr) {
    soup_server_disconnect(impl_->server);
    g_object_unref(impl_->server);
    impl_->server = nullptr;
  }
  // Frames and pictures still being prepared find the server gone and answer nobody.
  impl_->alive = std::make_shared<bool>(true);
  impl_->frameJobs = 0;
  impl_->uploadBusy = false;
}

void WebServer::DisplayChanged() {
  if (impl_->clients.empty()) return;
  const std::string state = impl_->StateJson("");
  if (state == impl_->stateJson) return;
  impl_->stateJson = state;
  impl_->stateForFull.clear();
  impl_->stateForView.clear();
  for (const auto& c : impl_->clients) {
    c->stateDue = true;
    impl_->QueuePush(c.get());
  }
}

void WebServer::PreviewPublished() {
  if (impl_->clients.empty() || !impl_->TakeNewestPicture()) return;
  for (const auto& c : impl_->clients) impl_->QueuePush(c.get());
}

size_t WebServer::EventClientCount() const { return impl_->clients.size(); }

size_t WebServer::SessionCount() const { return impl_->sessions.Count(); }
