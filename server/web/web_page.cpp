#include "server/web/web_page.h"

#include <json-glib/json-glib.h>

#include <memory>
#include <string>
#include <utility>

#include "resources/controller_data.h"

namespace {

// The control page. Labels marked data-label come from the controller's default texts; the
// page fills them in from the object the server puts in place of the LABELS marker.
constexpr std::string_view kControlPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Qor TAVO</title>
<style>
*{box-sizing:border-box}
body{margin:0;font:15px/1.3 system-ui,sans-serif;background:#1d1f22;color:#eee}
header{display:flex;align-items:center;gap:.6em;padding:.5em .8em;background:#2b2e33}
header h1{font-size:1.05em;margin:0;flex:1}
#banner{display:none;background:#b3261e;color:#fff;padding:.5em .8em;font-weight:600}
#banner.shown{display:block}
main{display:grid;grid-template-columns:1fr;gap:.8em;padding:.8em;max-width:1300px;margin:auto}
@media (min-width:900px){main{grid-template-columns:minmax(0,3fr) minmax(0,2fr)}}
#pictureBox{position:relative;background:#000;aspect-ratio:16/9;width:100%;border-radius:4px;overflow:hidden}
#picture{width:100%;height:100%;object-fit:contain;display:block}
#status{margin:.5em 0;font-size:1.05em}
#status b{font-variant-numeric:tabular-nums}
.stage-red{color:#ff5a3c}.stage-yellow{color:#eeff00}.stage-white{color:#fff}
section{background:#2b2e33;border-radius:4px;padding:.6em;margin-bottom:.8em}
section h2{font-size:.85em;text-transform:uppercase;letter-spacing:.05em;color:#aab;margin:0 0 .5em}
.row{display:flex;flex-wrap:wrap;gap:.4em;margin-bottom:.4em}
button{font:inherit;padding:.55em .7em;min-width:3.2em;border:0;border-radius:4px;background:#4a5060;color:#fff;cursor:pointer}
button:hover{background:#5b6275}button:active{background:#6c7590}
button.warn{background:#8a2b25}
input,textarea,select{font:inherit;padding:.45em;border-radius:4px;border:1px solid #555;background:#15171a;color:#eee}
textarea{width:100%;min-height:3.5em;resize:vertical}
input[type=number]{width:7em}
input[type=color]{padding:0;width:3em;height:2.4em}
progress{width:100%;height:1em}
#message{min-height:1.3em;color:#ffb4a9}
[hidden]{display:none!important}
#tabs{display:flex;gap:.3em}
#tabs button{padding:.4em .7em}
#tabs button.on{background:#7a86a8}
#roomsView{padding:.8em;max-width:1300px;margin:auto}
#roomsLayout{display:grid;grid-template-columns:1fr;gap:.8em}
@media (min-width:900px){#roomsLayout{grid-template-columns:minmax(0,3fr) minmax(0,2fr)}}
#roomsBroker{display:none;background:#8a5a00;color:#fff;padding:.4em .6em;border-radius:4px;margin-bottom:.5em}
#roomsBroker.shown{display:block}
#roomsPick{margin-bottom:.5em}
#roomsPick button.on{background:#3d6bd6}
#roomsTarget{color:#aab;margin-bottom:.5em}
#roomsMessage{min-height:1.3em;margin-bottom:.4em}
#roomsMessage.error{color:#ffb4a9;font-weight:600}
#roomsMessage.ok{color:#9fd89f}
#roomsGrid{display:grid;grid-template-columns:repeat(auto-fill,minmax(160px,1fr));gap:.5em}
.room{display:flex;flex-direction:column;gap:.25em;background:#2b2e33;border:2px solid transparent;border-radius:4px;padding:.35em;cursor:pointer;min-width:0}
.room.picked{border-color:#5d8cff}
.room.offline{opacity:.6}
.room img{width:100%;aspect-ratio:16/9;object-fit:contain;background:#000;display:block;border-radius:2px}
.room .name{display:flex;align-items:center;gap:.35em;font-weight:600;min-width:0}
.room .name span{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.room .info{display:flex;flex-wrap:wrap;gap:.2em .5em;font-size:.85em;color:#ccd}
.room .info b{font-variant-numeric:tabular-nums}
.room .dot{width:.6em;height:.6em;border-radius:50%;background:#4c4;flex:none}
.room.offline .dot{background:#888}
#roomsEmpty{color:#aab;padding:1em 0}
</style>
</head>
<body>
<header><h1>Qor TAVO</h1><nav id="tabs" hidden><button id="displayTab" class="on">Display</button><button id="roomsTab">Rooms</button></nav><span id="link">…</span><button id="logout" hidden>Log out</button></header>
<div id="banner" role="alert">Connection lost, reconnecting…</div>
<main>
<div>
<div id="pictureBox"><img id="picture" alt="" data-label-alt="TT_IG_80"></div>
<div id="status"><span id="mode"></span> <b id="remaining"></b> <span id="stage"></span></div>
<div id="message" role="status"></div>
</div>
<div>
<section><h2 data-label="Countdown"></h2>
<div class="row" id="minutes"></div>
<div class="row"><input type="number" id="customMinutes" min="1" max="64999" value="45" aria-label="minutes">
<button id="customStart" data-label="CCD_StartC" title=""></button></div>
<div class="row"><button id="pause" data-label="Countdown_Pause"></button>
<!--COUNTDOWN:cmd--></div>
</section>
<!--CLOCK:cmd-->
<section><h2 data-label="ST_Window"></h2>
<textarea id="text" maxlength="255"></textarea>
<div class="row"><label><span data-label="ST_FrontColor"></span> <input type="color" id="colour" value="#ffffff"></label>
<button id="sendText" data-label="ST_SendBut"></button></div>
</section>
<section><h2 data-label="Actions"></h2><!--ACTIONS:cmd-->
<div class="row">
<button data-cmd="screen" data-body='{"mode":"window"}' data-label="Machine_Out_Win"></button>
<button data-cmd="screen" data-body='{"mode":"fullscreen"}' data-label="Machine_Out_Screen"></button></div>
</section>
<section><h2 data-label="MU_Window"></h2>
<div class="row"><select id="slot" aria-label="slot"><option value="logo" data-label="Default_Logo"></option><option value="blank" data-label="Blank"></option></select>
<input type="file" id="file" accept="image/png,image/jpeg"></div>
<div class="row"><button id="upload" data-label="MU_Upload"></button><button id="clean" data-label="MU_Clean"></button></div>
<progress id="progress" max="1" value="0"></progress>
</section>
</div>
</main>
<div id="roomsView" hidden>
<div id="roomsBroker" role="alert">The broker is not connected: the rooms cannot be reached.</div>
<div id="roomsLayout">
<div>
<div class="row" id="roomsPick"><button id="roomsAll">All</button><button id="roomsNone">None</button></div>
<div id="roomsTarget"></div>
<div id="roomsMessage" role="status"></div>
<div id="roomsGrid"></div>
<div id="roomsEmpty" hidden>No rooms have reported to the broker yet.</div>
</div>
<div id="roomsCommands">
<section><h2 data-label="Countdown"></h2>
<div class="row" id="roomsMinutes"></div>
<div class="row"><input type="number" id="roomsCustomMinutes" min="1" max="64999" value="45" aria-label="minutes">
<button id="roomsCustomStart" data-label="CCD_StartC"></button></div>
<div class="row"><button data-rcmd="countdown/pause" data-label="Countdown_Pause"></button>
<button data-rcmd="countdown/resume">Resume</button>
<!--COUNTDOWN:rcmd--></div>
</section>
<!--CLOCK:rcmd-->
<section><h2 data-label="ST_Window"></h2>
<textarea id="roomsText" maxlength="255"></textarea>
<div class="row"><label><span data-label="ST_FrontColor"></span> <input type="color" id="roomsColour" value="#ffffff"></label>
<button id="roomsSendText" data-label="ST_SendBut"></button></div>
</section>
<section><h2 data-label="Actions"></h2><!--ACTIONS:rcmd-->
</section>
</div>
</div>
</div>
<script>
"use strict";
const LABELS = /*LABELS*/;
const $ = (id) => document.getElementById(id);
for (const el of document.querySelectorAll("[data-label]")) {
  const text = LABELS[el.dataset.label];
  if (text !== undefined) el.textContent = text;
}
for (const el of document.querySelectorAll("[data-title]")) {
  const text = LABELS[el.dataset.title];
  if (text !== undefined) el.title = text;
}
$("customStart").title = LABELS["TT_CD_C"] || "";
$("picture").alt = LABELS["TT_IG_80"] || "";
// The minute buttons of the display's panel (data-cmd) and of the rooms' (data-rcmd).
for (const [row, attr] of [["minutes", "cmd"], ["roomsMinutes", "rcmd"]]) {
  for (const m of [1, 2, 5, 10, 15, 20, 30, 60]) {
    const b = document.createElement("button");
    b.textContent = m + " min";
    b.title = LABELS["CD_" + m + "m"] || "";
    b.dataset[attr] = "countdown";
    b.dataset.body = JSON.stringify({minutes: m});
    $(row).appendChild(b);
  }
}
let state = null;
function say(text) { $("message").textContent = text || ""; }
async function send(cmd, body) {
  try {
    const r = await fetch("api/" + cmd, {method: "POST", credentials: "same-origin",
      headers: {"Content-Type": "application/json", "X-Requested-With": "qortavo"},
      body: body === undefined ? "{}" : JSON.stringify(body)});
    const answer = await r.json().catch(() => ({}));
    // The session has ended (logged out elsewhere): the page starts again at the login.
    if (r.status === 401) { location.reload(); return; }
    if (!r.ok) { say(answer.error || ("HTTP " + r.status)); return; }
    say(""); show(answer);
  } catch (e) { say(String(e)); }
}
document.addEventListener("click", (ev) => {
  const b = ev.target.closest("button[data-cmd]");
  if (b) send(b.dataset.cmd, b.dataset.body ? JSON.parse(b.dataset.body) : undefined);
});
$("customStart").onclick = () => {
  const m = Number($("customMinutes").value);
  if (!Number.isInteger(m) || m < 1 || m > 64999) { say(LABELS["CCD_IncorrectTime"] || "1 - 64999"); return; }
  send("countdown", {minutes: m});
};
$("pause").onclick = () => send(state && state.countdown.state === "paused" ? "countdown/resume" : "countdown/pause");
// A running countdown takes the screen back at its next second, so, as the controller does,
// the operator chooses: end it, or hide it while the text is up and bring it back 15 s later.
let restoreTimer = null;
$("sendText").onclick = async () => {
  const body = {text: $("text").value, colour: $("colour").value.slice(1).toUpperCase()};
  const c = state && state.countdown;
  if (c && (c.state === "running" || c.state === "paused") && c.shown) {
    if (confirm(LABELS["ST_IN_KillCD"] || "Kill Countdown?")) {
      await send("countdown/stop");
    } else {
      await send("countdown/hide");
      clearTimeout(restoreTimer);
      restoreTimer = setTimeout(() => {
        const now = state && state.countdown;
        if (now && (now.state === "running" || now.state === "paused")) send("countdown/show");
      }, 15000);
    }
  }
  send("text", body);
};
$("clean").onclick = async () => {
  const r = await fetch("api/pictures/" + $("slot").value, {method: "DELETE", credentials: "same-origin", headers: {"X-Requested-With": "qortavo"}});
  const answer = await r.json().catch(() => ({}));
  say(r.ok ? "" : (answer.error || ("HTTP " + r.status)));
};
$("upload").onclick = () => {
  const f = $("file").files[0];
  if (!f) { say(LABELS["MU_SelectFile"] || "?"); return; }
  const x = new XMLHttpRequest();
  x.open("PUT", "api/pictures/" + $("slot").value);
  x.setRequestHeader("X-Requested-With", "qortavo");
  x.setRequestHeader("Content-Type", f.type || "application/octet-stream");
  x.upload.onprogress = (e) => { if (e.lengthComputable) $("progress").value = e.loaded / e.total; };
  x.onload = () => {
    $("progress").value = 1;
    let answer = {}; try { answer = JSON.parse(x.responseText); } catch (e) {}
    say(x.status === 200 ? "" : (answer.error || ("HTTP " + x.status)));
  };
  x.onerror = () => say("upload failed");
  $("progress").value = 0;
  x.send(f);
};
function two(n) { return String(n).padStart(2, "0"); }
function show(s) {
  if (!s || !s.countdown) return;
  state = s;
  $("mode").textContent = s.mode;
  const c = s.countdown;
  const active = c.state === "running" || c.state === "paused";
  const r = c.remaining;
  $("remaining").textContent = active || c.state === "finished" ?
    two(Math.floor(r / 3600)) + ":" + two(Math.floor(r / 60) % 60) + ":" + two(r % 60) : "";
  $("stage").textContent = active ? c.stage + (c.state === "paused" ? " (paused)" : "") : "";
  $("stage").className = "stage-" + c.stage;
  $("remaining").className = "stage-" + c.stage;
  $("link").textContent = s.role === "view" ? "view only" : "";
  $("logout").hidden = !s.login;
  $("roomsCommands").hidden = s.role === "view";
  probeRooms();
}
// --- The rooms of the broker, relayed by this server -----------------------------------------
// Shown only where the server has a broker link. While the view is open the list is asked
// for every second; a room's picture is loaded again only when its number changes.
const rooms = {shown: false, timer: null, cards: new Map(), list: [], groups: [],
  pick: {kind: "rooms", names: new Set()}, probed: false};
function roomsSay(text, ok) {
  $("roomsMessage").textContent = text || "";
  $("roomsMessage").className = ok ? "ok" : "error";
}
function probeRooms() {
  if (rooms.probed) return;
  rooms.probed = true;
  // HEAD only asks whether there are rooms; it does not start following them.
  fetch("api/rooms", {method: "HEAD", credentials: "same-origin"})
    .then((r) => { $("tabs").hidden = !r.ok; }, () => {});
}
function openView(roomsView) {
  rooms.shown = roomsView;
  document.querySelector("main").hidden = roomsView;
  $("roomsView").hidden = !roomsView;
  $("displayTab").classList.toggle("on", !roomsView);
  $("roomsTab").classList.toggle("on", roomsView);
  clearInterval(rooms.timer);
  rooms.timer = null;
  if (roomsView) { pollRooms(); rooms.timer = setInterval(pollRooms, 1000); }
}
$("displayTab").onclick = () => openView(false);
$("roomsTab").onclick = () => openView(true);
let polling = false;
async function pollRooms() {
  if (polling || !rooms.shown) return;
  polling = true;
  try {
    const r = await fetch("api/rooms", {credentials: "same-origin"});
    if (r.status === 401) { location.reload(); return; }
    const answer = await r.json().catch(() => ({}));
    if (!r.ok) { rooms.failed = true; roomsSay(answer.error || ("HTTP " + r.status)); return; }
    // The complaint of a failed look goes once the server answers again.
    if (rooms.failed) { rooms.failed = false; roomsSay(""); }
    $("roomsBroker").classList.toggle("shown", answer.broker !== "connected");
    rooms.list = answer.rooms || [];
    rooms.polls = (rooms.polls || 0) + 1;
    rooms.groups = answer.groups || [];
    drawRooms();
  } catch (e) {
    rooms.failed = true;
    roomsSay("The server does not answer: " + e);
  } finally { polling = false; }
}
function roomPicked(room) {
  const p = rooms.pick;
  if (p.kind === "all") return true;
  if (p.kind === "group") return (room.groups || []).includes(p.name);
  return p.names.has(room.room);
}
function mss(seconds) { return Math.floor(seconds / 60) + ":" + two(seconds % 60); }
function roomCard(name) {
  let card = rooms.cards.get(name);
  if (card) return card;
  card = {el: document.createElement("label"), version: -1};
  card.el.className = "room";
  card.el.dataset.room = name;
  card.img = document.createElement("img");
  card.img.alt = "";
  card.box = document.createElement("input");
  card.box.type = "checkbox";
  card.box.onchange = () => {
    const names = new Set();
    for (const room of rooms.list) if (roomPicked(room)) names.add(room.room);
    if (card.box.checked) names.add(name); else names.delete(name);
    rooms.pick = {kind: "rooms", names};
    drawRooms();
  };
  const title = document.createElement("div");
  title.className = "name";
  card.dot = document.createElement("i");
  card.dot.className = "dot";
  const label = document.createElement("span");
  label.textContent = name;
  title.append(card.box, card.dot, label);
  card.info = document.createElement("div");
  card.info.className = "info";
  card.el.append(card.img, title, card.info);
  rooms.cards.set(name, card);
  return card;
}
function drawRooms() {
  const grid = $("roomsGrid");
  const seen = new Set();
  rooms.list.forEach((room, i) => {
    seen.add(room.room);
    const card = roomCard(room.room);
    // Cards are moved only when the order changed, so a click on one is never lost.
    if (grid.children[i] !== card.el) grid.insertBefore(card.el, grid.children[i] || null);
    const online = room.online === true;
    card.el.classList.toggle("offline", !online);
    const picked = roomPicked(room);
    card.box.checked = picked;
    card.el.classList.toggle("picked", picked);
    const v = room.previewVersion || 0;
    if (v !== card.version) {
      card.version = v;
      if (v) card.img.src = "api/rooms/" + encodeURIComponent(room.room) + "/preview.jpg?v=" + v;
      else card.img.removeAttribute("src");
    }
    const parts = [online ? "online" : "offline"];
    if (online && room.mode) parts.push(room.mode);
    card.info.textContent = "";
    for (const part of parts) {
      const s = document.createElement("span");
      s.textContent = part;
      card.info.appendChild(s);
    }
    const c = room.countdown;
    if (online && c && (c.state === "running" || c.state === "paused" || c.state === "finished")) {
      const b = document.createElement("b");
      b.className = "stage-" + c.stage;
      b.textContent = mss(Math.max(0, c.remaining | 0)) + (c.state === "paused" ? " (paused)" : "");
      card.info.appendChild(b);
    }
    if (typeof room.clockOffsetMs === "number") {
      const s = document.createElement("span");
      s.textContent = "clock off by " + (room.clockOffsetMs / 1000).toFixed(1) + " s";
      card.info.appendChild(s);
    }
  });
  for (const [name, card] of rooms.cards) {
    if (!seen.has(name)) { card.el.remove(); rooms.cards.delete(name); }
  }
  // The server starts following the rooms at the first look: their states take a moment.
  $("roomsEmpty").textContent = rooms.polls < 3 ? "Looking for the rooms…" :
    "No rooms have reported to the broker yet.";
  $("roomsEmpty").hidden = rooms.list.length > 0;
  drawPick();
}
function drawPick() {
  const bar = $("roomsPick");
  for (const b of [...bar.querySelectorAll("button[data-group]")]) {
    if (!rooms.groups.includes(b.dataset.group)) b.remove();
  }
  for (const g of rooms.groups) {
    let b = [...bar.querySelectorAll("button[data-group]")].find((x) => x.dataset.group === g);
    if (!b) {
      b = document.createElement("button");
      b.dataset.group = g;
      b.textContent = g;
      b.title = "The rooms of the group " + g;
      b.onclick = () => { rooms.pick = {kind: "group", name: g}; drawRooms(); };
      bar.insertBefore(b, $("roomsNone"));
    }
    b.classList.toggle("on", rooms.pick.kind === "group" && rooms.pick.name === g);
  }
  $("roomsAll").classList.toggle("on", rooms.pick.kind === "all");
  const p = rooms.pick;
  $("roomsTarget").textContent = p.kind === "all" ? "Commands go to all rooms." :
    p.kind === "group" ? "Commands go to the group " + p.name + "." :
    p.names.size ? "Commands go to " + p.names.size + (p.names.size === 1 ? " room." : " rooms.") :
    "Choose rooms, a group or All.";
}
$("roomsAll").onclick = () => { rooms.pick = {kind: "all"}; drawRooms(); };
$("roomsNone").onclick = () => { rooms.pick = {kind: "rooms", names: new Set()}; drawRooms(); };
async function sendRooms(command) {
  const p = rooms.pick;
  const body = {command};
  if (p.kind === "all") body.all = true;
  else if (p.kind === "group") body.groups = [p.name];
  else body.rooms = [...p.names];
  if (p.kind === "rooms" && !p.names.size) { roomsSay("Choose rooms, a group or All first."); return; }
  try {
    const r = await fetch("api/rooms/command", {method: "POST", credentials: "same-origin",
      headers: {"Content-Type": "application/json", "X-Requested-With": "qortavo"},
      body: JSON.stringify(body)});
    if (r.status === 401) { location.reload(); return; }
    const answer = await r.json().catch(() => ({}));
    if (!r.ok) { roomsSay(answer.error || ("HTTP " + r.status)); return; }
    roomsSay("Sent (" + answer.sent + (answer.sent === 1 ? " message)." : " messages)."), true);
  } catch (e) { roomsSay("The server does not answer: " + e); }
}
$("roomsView").addEventListener("click", (ev) => {
  const b = ev.target.closest("button[data-rcmd]");
  if (b) sendRooms(Object.assign({action: b.dataset.rcmd}, b.dataset.body ? JSON.parse(b.dataset.body) : {}));
});
$("roomsCustomStart").onclick = () => {
  const m = Number($("roomsCustomMinutes").value);
  if (!Number.isInteger(m) || m < 1 || m > 64999) { roomsSay(LABELS["CCD_IncorrectTime"] || "1 - 64999"); return; }
  sendRooms({action: "countdown", minutes: m});
};
// A running countdown takes a room's screen back at its next second: as on the display's
// panel, the operator chooses to end the chosen rooms' countdowns or to hide them.
$("roomsSendText").onclick = async () => {
  const counting = rooms.list.some((room) => roomPicked(room) && room.countdown &&
    (room.countdown.state === "running" || room.countdown.state === "paused") && room.countdown.shown);
  if (counting) {
    if (confirm(LABELS["ST_IN_KillCD"] || "Kill Countdown?")) await sendRooms({action: "countdown/stop"});
    else await sendRooms({action: "countdown/hide"});
  }
  await sendRooms({action: "text", text: $("roomsText").value,
    colour: $("roomsColour").value.slice(1).toUpperCase()});
};
$("logout").onclick = async () => {
  await fetch("api/logout", {method: "POST", credentials: "same-origin", headers: {"X-Requested-With": "qortavo"}}).catch(() => {});
  location.reload();
};
/*LIVE*/
live((text) => {
  try { const s = JSON.parse(text); if (s.error) say(s.error); else show(s); } catch (e) {}
});
</script>
</body>
</html>
)PAGE";

// The view-only page: the live picture fills the window and live gets an empty state handler, so
// states are dropped and only pictures and the connection banner are shown. The page defines no
// LABELS, so the key form of the live script uses its built-in English texts here.
constexpr std::string_view kViewPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Qor TAVO</title>
<style>
html,body{margin:0;height:100%;background:#000;overflow:hidden}
#picture{width:100vw;height:100vh;object-fit:contain;display:block}
#banner{display:none;position:fixed;left:0;right:0;top:0;background:#b3261e;color:#fff;font:600 15px system-ui,sans-serif;padding:.4em .8em}
#banner.shown{display:block}
</style>
</head>
<body>
<img id="picture" alt="">
<div id="banner" role="alert">Connection lost, reconnecting…</div>
<script>
"use strict";
/*LIVE*/
live(() => {});
</script>
</body>
</html>
)PAGE";

// The live picture and state of both pages: a WebSocket to the events that shows each
// picture in the element "picture", hands each state to onState, shows the element
// "banner" while the connection is down and reconnects with a growing pause. A server that
// asks for a key refuses the events until the browser has logged in: the page then asks for
// the key in a form of its own over the page, and connects once the key was right.
constexpr std::string_view kLiveScript = R"SCRIPT(function live(onState) {
  const banner = document.getElementById("banner");
  const picture = document.getElementById("picture");
  let lastUrl = null, retry = 500;
  function later() { setTimeout(connect, retry); retry = Math.min(retry * 2, 5000); }
  function connect() {
    const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/events");
    ws.binaryType = "blob";
    ws.onopen = () => { banner.classList.remove("shown"); retry = 500; };
    ws.onmessage = (ev) => {
      if (typeof ev.data === "string") { onState(ev.data); return; }
      const url = URL.createObjectURL(ev.data);
      picture.src = url;
      if (lastUrl) URL.revokeObjectURL(lastUrl);
      lastUrl = url;
    };
    ws.onclose = () => {
      banner.classList.add("shown");
      fetch("/api/state", {credentials: "same-origin"}).then((r) => {
        if (r.status !== 401) { later(); return; }
        banner.classList.remove("shown");
        askKey(connect);
      }, later);
    };
  }
  connect();
}
function askKey(done) {
  const text = (name, fallback) => (typeof LABELS !== "undefined" && LABELS[name]) || fallback;
  let form = document.getElementById("login");
  if (!form) {
    const style = document.createElement("style");
    style.textContent = "#login{position:fixed;inset:0;z-index:10;display:flex;align-items:center;justify-content:center;padding:1em;background:rgba(0,0,0,.88);font:15px/1.3 system-ui,sans-serif;color:#eee}" +
      "#login[hidden]{display:none}" +
      "#login .box{width:min(24em,100%);display:flex;flex-direction:column;gap:.7em;padding:1.2em;border-radius:6px;background:#2b2e33}" +
      "#login h1{font-size:1.1em;margin:0}" +
      "#login input{font:inherit;width:100%;box-sizing:border-box;padding:.6em;border-radius:4px;border:1px solid #555;background:#15171a;color:#eee}" +
      "#login button{font:inherit;align-self:flex-end;min-width:6em;padding:.6em 1.2em;border:0;border-radius:4px;background:#4a5060;color:#fff;cursor:pointer}" +
      "#loginMessage{min-height:1.3em;color:#ffb4a9}";
    document.head.appendChild(style);
    form = document.createElement("form");
    form.id = "login";
    form.innerHTML = '<div class="box"><h1>Qor TAVO</h1><label for="key"></label>' +
      '<input type="password" id="key" autocomplete="current-password" required>' +
      '<div id="loginMessage" role="alert"></div><button type="submit">OK</button></div>';
    form.querySelector("label").textContent = text("Key_Prompt", "This server asks for an access key:");
    document.body.appendChild(form);
  }
  const key = form.querySelector("#key"), message = form.querySelector("#loginMessage");
  form.hidden = false;
  key.focus();
  form.onsubmit = async (ev) => {
    ev.preventDefault();
    try {
      const r = await fetch("/api/login", {method: "POST", credentials: "same-origin",
        headers: {"Content-Type": "application/json", "X-Requested-With": "qortavo"},
        body: JSON.stringify({key: key.value})});
      const answer = await r.json().catch(() => ({}));
      key.value = "";
      if (r.ok) { message.textContent = ""; form.hidden = true; done(); return; }
      message.textContent = r.status === 401 ? text("Key_Refused", "The server refused the access key!") : (answer.error || ("HTTP " + r.status));
    } catch (e) { message.textContent = String(e); }
  };
})SCRIPT";

// Buttons both panels have, the display's and the rooms': in the page at <!--NAME:cmd--> and
// <!--NAME:rcmd-->, their command in that data attribute.
constexpr std::pair<std::string_view, std::string_view> kSharedButtons[] = {
    {"COUNTDOWN", R"(<button data-X="countdown/hide" data-label="Countdown_no_display"></button>
<button data-X="countdown/show" data-label="Countdown_on_display"></button>
<button class="warn" data-X="countdown/stop" data-label="CD_Stop" data-title="TT_CD_Stop"></button>)"},
    {"CLOCK", R"(<section><h2>Clock</h2><div class="row">
<button data-X="clock" data-body='{"kind":0}' data-label="View_Clock"></button>
<button data-X="clock" data-body='{"kind":1}' data-label="View_Clock_Date"></button>
<button data-X="clock" data-body='{"kind":2}' data-label="View_only_Date"></button></div>
</section>)"},
    {"ACTIONS", R"(<div class="row">
<button data-X="picture" data-body='{"name":"logo"}' data-label="Default_Logo"></button>
<button data-X="picture" data-body='{"name":"blank"}' data-label="Blank"></button>
<button data-X="picture" data-body='{"name":"black"}'>Black</button></div>
<div class="row">
<button data-X="blink" data-body='{"on":true,"interval":600}' data-label="Blink_activ"></button>
<button data-X="blink" data-body='{"on":false}' data-label="Blink_deactiv"></button>
<button data-X="flash" data-body='{"kind":"background"}' data-label="Flash"></button>
<button data-X="flash" data-body='{"kind":"text"}'>Flash text</button></div>)"},
};

// Expands each shared button template into both panels: three templates times two attributes make
// six markers. For example data-X="clock" becomes data-cmd="clock" on the display panel, which the
// page's click handler posts to api/clock, and data-rcmd="clock" in the rooms panel, where it
// becomes the action of a rooms command.
void WithSharedButtons(std::string& html) {
  for (const auto& [name, buttons] : kSharedButtons) {
    for (const std::string_view attribute : {"cmd", "rcmd"}) {
      std::string filled(buttons);
      // The search resumes at the replaced spot; what stands there now begins data-cmd= or
      // data-rcmd=, which does not match, so the loop moves on and ends.
      for (size_t at = filled.find("data-X="); at != std::string::npos;
           at = filled.find("data-X=", at)) {
        // 7 is the length of "data-X=", so only that prefix is swapped and the quoted command
        // after it stays.
        filled.replace(at, 7, "data-" + std::string(attribute) + "=");
      }
      const std::string marker = "<!--" + std::string(name) + ":" + std::string(attribute) + "-->";
      // Only the first occurrence of a marker is replaced. A marker missing from the page gives
      // npos, which makes std::string::replace throw std::out_of_range, so each marker is expected
      // exactly once in kControlPage.
      html.replace(html.find(marker), marker.size(), filled);
    }
  }
}

std::string WithLiveScript(std::string_view page) {
  std::string html(page);
  const std::string_view marker = "/*LIVE*/";
  html.replace(html.find(marker), marker.size(), kLiveScript);
  return html;
}

// Strips spaces and tabs from both ends and a carriage return from the end only, so lines of a
// file with CRLF endings lose their CR.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::string DefaultLabelsJson() {
  // The defaults come as INI-style text: key = value lines, [section] headers and ; comments.
  const auto bytes = resources::ControllerDefaultLangIni();
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A UTF-8 byte order mark at the start is dropped, so the first line is judged by its own first
  // character and no key carries the mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // The function-pointer deleter releases the builder with g_object_unref when the unique_ptr goes
  // out of scope.
  std::unique_ptr<JsonBuilder, void (*)(gpointer)> builder(json_builder_new(), g_object_unref);
  json_builder_begin_object(builder.get());
  while (!text.empty()) {
    // A last line without a newline gives npos: substr then takes the rest and the whole remainder
    // is removed, which ends the loop.
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const size_t equals = line.find('=');
    // Blank lines, [section] headers, ; comments and lines with no '=' are skipped; since sections
    // are ignored, keys from every section land in one flat object.
    if (line.empty() || line.front() == '[' || line.front() == ';' ||
        equals == std::string_view::npos) {
      continue;
    }
    // Key and value are split at the first '=', so a value may itself hold '=': "A = one = two"
    // gives key "A" and value "one = two".
    const std::string key(Trim(line.substr(0, equals)));
    std::string value(Trim(line.substr(equals + 1)));
    // Each backslash-n pair in the file becomes a real newline; the search resumes one past it,
    // just after the single character the pair became.
    for (size_t at = value.find("\\n"); at != std::string::npos; at = value.find("\\n", at + 1)) {
      value.replace(at, 2, "\n");
    }
    // Each entry becomes a string member, even when its value looks like a number.
    json_builder_set_member_name(builder.get(), key.c_str());
    json_builder_add_string_value(builder.get(), value.c_str());
  }
  json_builder_end_object(builder.get());
  // json_builder_get_root hands back a new reference, released after the text is made;
  // json_to_string returns GLib-allocated text, which is copied out and freed with g_free. FALSE
  // asks for compact output.
  JsonNode* root = json_builder_get_root(builder.get());
  gchar* json = json_to_string(root, FALSE);
  std::string out(json);
  g_free(json);
  json_node_unref(root);
  return out;
}

// Built on the first call and kept for the life of the program; C++ initialises a function-local
// static once even when several threads call at the same time, so the returned reference stays
// valid for the whole run.
const std::string& ControlPage() {
  static const std::string page = [] {
    // Labels are inserted last, so the label texts, the only part that does not come from this
    // file, are in place only after every other marker has been searched for.
    std::string html = WithLiveScript(kControlPage);
    WithSharedButtons(html);
    const std::string_view marker = "/*LABELS*/";
    html.replace(html.find(marker), marker.size(), DefaultLabelsJson());
    return html;
  }();
  return page;
}

const std::string& ViewPage() {
  // Only the live script is inserted: the view page has no button or label markers.
  static const std::string page = WithLiveScript(kViewPage);
  return page;
}
