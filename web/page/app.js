// The page of the web plugin: cameras with their live view, recordings and
// the core's status, polled from the plugin's JSON routes. Text from the
// server only ever goes in through textContent, never as HTML.
"use strict";

const kCameraPollMs = 1000;
const kRecordingPollMs = 5000;
const kStatusPollMs = 10000;
// The live view jumps ahead once it lags this far behind the newest frame.
const kMostLagSeconds = 2;
// How far behind the newest frame it lands after such a jump.
const kLandingSeconds = 0.3;
// What stays buffered behind the playhead; older media is dropped.
const kKeptSeconds = 20;
const kReconnectMs = 1000;

// An element with a class and, optionally, its text.
function Element(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

// Naming text/html gets a lost session a plain 401, not the Basic challenge
// that would open the browser's own password dialog.
const kQuietAccept = ", text/html;q=0.1";

// A missing session sends the browser back to the login page.
async function FetchJson(url) {
  const response = await fetch(url, {
    credentials: "same-origin", cache: "no-store", headers: {Accept: "application/json" + kQuietAccept}});
  if (response.status === 401) {
    window.location.assign("/login");
    throw new Error("login needed");
  }
  if (!response.ok) throw new Error(url + ": " + response.status);
  return response.json();
}

function ShowNotice(text) {
  const notice = document.getElementById("notice");
  notice.textContent = text;
  notice.hidden = text === "";
}

function TimeText(ms) {
  const when = new Date(ms);
  const now = new Date();
  const time = when.toLocaleTimeString([], {hour12: false});
  if (when.toDateString() === now.toDateString()) return time;
  return when.toLocaleDateString() + " " + time;
}

function BitRateText(bits) {
  if (!(bits > 0)) return "0 bit/s";
  if (bits >= 1e6) return (bits / 1e6).toFixed(2) + " Mbit/s";
  if (bits >= 1e3) return (bits / 1e3).toFixed(0) + " kbit/s";
  return bits.toFixed(0) + " bit/s";
}

function BytesText(bytes) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    ++unit;
  }
  return (unit === 0 ? value.toFixed(0) : value.toFixed(1)) + " " + units[unit];
}

// ---- MP4 boxes, enough to find the codec of a live stream ----

function BoxType(bytes, at) {
  return String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

function BoxSize(bytes, at) {
  return ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + (bytes[at + 2] << 8) + bytes[at + 3];
}

// The length of the init segment (every top-level box up to and including
// "moov") once `bytes` holds all of it; 0 while it is incomplete; -1 when
// the bytes are not MP4 boxes.
function InitSegmentLength(bytes) {
  let at = 0;
  while (at + 8 <= bytes.length) {
    const size = BoxSize(bytes, at);
    if (size < 8) return -1;
    if (at + size > bytes.length) return 0;
    const type = BoxType(bytes, at + 4);
    at += size;
    if (type === "moov") return at;
    if (type === "moof" || type === "mdat") return -1;
  }
  return 0;
}

function Hex2(value) {
  return value.toString(16).padStart(2, "0");
}

// "avc1.PPCCLL" from the avcC record in the init segment: profile,
// constraint flags and level, as Media Source Extensions want them.
function CodecFromInit(init) {
  for (let at = 4; at + 8 <= init.length; ++at) {
    if (init[at] === 0x61 && BoxType(init, at) === "avcC") {
      const config = at + 4;  // configurationVersion, then the three bytes
      return "avc1." + Hex2(init[config + 1]) + Hex2(init[config + 2]) + Hex2(init[config + 3]);
    }
  }
  return "";
}

// When the init segment says nothing usable, the first type the browser takes.
function FallbackCodec() {
  const candidates = ["avc1.640028", "avc1.4d401f", "avc1.42e01e"];
  for (const codec of candidates) {
    if (MediaSource.isTypeSupported('video/mp4; codecs="' + codec + '"')) return codec;
  }
  return candidates[candidates.length - 1];
}

function Concat(a, b) {
  const joined = new Uint8Array(a.length + b.length);
  joined.set(a, 0);
  joined.set(b, a.length);
  return joined;
}

function ConcatAll(parts) {
  const joined = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    joined.set(part, at);
    at += part.length;
  }
  return joined;
}

// ---- the live view of one camera ----

// Feeds one video element from /live/<number>.mp4 through a MediaSource,
// keeps its playhead near the newest frame and reconnects whenever the
// stream ends, until Stop.
class LiveView {
  constructor(video, number) {
    this.video = video;
    this.number = number;
    this.stopped = false;
    this.session = 0;
    this.timer = 0;
    this.video.addEventListener("timeupdate", () => this.KeepNearEdge());
    this.video.addEventListener("progress", () => this.KeepNearEdge());
    this.Connect();
  }

  Stop() {
    this.stopped = true;
    ++this.session;
    clearTimeout(this.timer);
    if (this.abort) this.abort.abort();
    this.Detach();
  }

  Detach() {
    if (this.url) {
      this.video.removeAttribute("src");
      this.video.load();
      URL.revokeObjectURL(this.url);
      this.url = "";
    }
    this.source = null;
    this.buffer = null;
    this.queue = [];
  }

  Reconnect() {
    if (this.stopped) return;
    ++this.session;
    if (this.abort) this.abort.abort();
    this.Detach();
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.Connect(), kReconnectMs);
  }

  Connect() {
    if (this.stopped) return;
    const session = ++this.session;
    this.queue = [];
    this.source = new MediaSource();
    this.url = URL.createObjectURL(this.source);
    this.video.src = this.url;
    this.source.addEventListener("sourceopen", () => {
      if (session === this.session) this.Read(session);
    }, {once: true});
  }

  async Read(session) {
    this.abort = new AbortController();
    let pending = new Uint8Array(0);
    try {
      const response = await fetch("/live/" + this.number + ".mp4", {
        credentials: "same-origin", cache: "no-store", signal: this.abort.signal,
        headers: {Accept: "video/mp4" + kQuietAccept}});
      if (response.status === 401) {
        window.location.assign("/login");
        return;
      }
      if (!response.ok || !response.body) throw new Error("live stream: " + response.status);
      const reader = response.body.getReader();
      for (;;) {
        const {done, value} = await reader.read();
        if (done || session !== this.session) break;
        if (!this.buffer) {
          pending = Concat(pending, value);
          const length = InitSegmentLength(pending);
          if (length < 0) throw new Error("live stream: not MP4");
          if (length === 0) continue;
          const codec = CodecFromInit(pending.subarray(0, length)) || FallbackCodec();
          this.buffer = this.source.addSourceBuffer('video/mp4; codecs="' + codec + '"');
          this.buffer.mode = "segments";
          this.buffer.addEventListener("updateend", () => this.Pump());
          this.Append(pending);
          pending = null;
        } else {
          this.Append(value);
        }
      }
    } catch (error) {
      if (error.name !== "AbortError") console.warn(error);
    }
    if (session === this.session) this.Reconnect();
  }

  Append(bytes) {
    this.queue.push(bytes);
    this.Pump();
  }

  Pump() {
    const buffer = this.buffer;
    if (!buffer || buffer.updating || !this.source || this.source.readyState !== "open") return;
    const played = this.video.currentTime;
    if (buffer.buffered.length > 0 && played - buffer.buffered.start(0) > 2 * kKeptSeconds) {
      buffer.remove(0, played - kKeptSeconds);
      return;
    }
    if (this.queue.length === 0) return;
    const next = this.queue.length === 1 ? this.queue[0] : ConcatAll(this.queue);
    this.queue = [];
    try {
      buffer.appendBuffer(next);
    } catch (error) {
      // A full buffer or a closed source: start over from a fresh stream.
      console.warn(error);
      this.Reconnect();
      return;
    }
    if (this.video.paused) this.video.play().catch(() => {});
  }

  // A fragmented stream starts wherever the camera's clock was, and a
  // browser that falls behind would drift further: jump to the newest frame.
  KeepNearEdge() {
    const ranges = this.video.buffered;
    if (ranges.length === 0) return;
    const end = ranges.end(ranges.length - 1);
    const start = ranges.start(ranges.length - 1);
    const now = this.video.currentTime;
    if (now < start || end - now > kMostLagSeconds) {
      this.video.currentTime = Math.max(start, end - kLandingSeconds);
    }
    if (this.video.paused) this.video.play().catch(() => {});
  }
}

// ---- cameras ----

const cameraCards = new Map();  // camera name -> {section, fields, live}

function StateText(camera) {
  let text = camera.state;
  if (camera.since > 0) text += " since " + TimeText(camera.since);
  if (camera.state === "down" && camera.lastError) text += ": " + camera.lastError;
  return text;
}

function NewCameraCard(camera) {
  const section = Element("section", "camera");
  section.dataset.camera = camera.name;
  const title = Element("h3", "camera-name");
  const state = Element("p", "state");
  const view = Element("div", "view");
  const facts = Element("dl", "facts");
  const fields = {};
  for (const [key, label] of [["number", "Number"], ["fps", "Frames/s"], ["bitrate", "Bit rate"],
                              ["size", "Size"], ["codec", "Codec"], ["frames", "Frames"],
                              ["reconnections", "Reconnections"], ["url", "URL"],
                              ["lastError", "Last error"]]) {
    facts.append(Element("dt", "", label));
    fields[key] = Element("dd", "fact-" + key);
    facts.append(fields[key]);
  }
  section.append(title, state, view, facts);
  return {section, title, state, view, fields, live: null};
}

function UpdateCameraCard(card, camera) {
  card.title.textContent = camera.name;
  card.state.textContent = StateText(camera);
  card.section.dataset.state = camera.state;
  const f = card.fields;
  f.number.textContent = String(camera.number);
  f.fps.textContent = (Number(camera.fps) || 0).toFixed(1);
  f.bitrate.textContent = BitRateText(Number(camera.bitrate));
  f.size.textContent = camera.width > 0 ? camera.width + " × " + camera.height : "–";
  f.codec.textContent = camera.codec || "–";
  f.frames.textContent = String(camera.frames);
  f.reconnections.textContent = String(camera.reconnections);
  f.url.textContent = camera.url;
  f.lastError.textContent = camera.lastError || "–";

  const wantLive = camera.live === true && "MediaSource" in window;
  if (wantLive && (!card.live || card.live.number !== camera.number)) {
    StopLive(card);
    const video = Element("video", "live");
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    video.setAttribute("muted", "");
    video.setAttribute("playsinline", "");
    card.view.replaceChildren(video);
    card.live = new LiveView(video, camera.number);
  } else if (!wantLive && card.live) {
    StopLive(card);
  }
  if (!wantLive) {
    const reason = camera.state !== "up" ? "no picture: the camera is " + camera.state
        : camera.codec === "h265" ? "H.265: no live view in the browser, see the recordings"
        : "no live view";
    if (card.view.textContent !== reason) card.view.replaceChildren(Element("p", "no-view", reason));
  }
}

function StopLive(card) {
  if (card.live) card.live.Stop();
  card.live = null;
  card.view.replaceChildren();
}

function ShowCameras(answer) {
  const list = document.getElementById("camera-list");
  const cameras = Array.isArray(answer.cameras) ? answer.cameras : [];
  const seen = new Set();
  let previous = null;
  for (const camera of cameras) {
    const name = String(camera.name);
    seen.add(name);
    let card = cameraCards.get(name);
    if (!card) {
      card = NewCameraCard(camera);
      cameraCards.set(name, card);
    }
    // Moved only when out of order: taking a video out of the page stops it.
    const wanted = previous ? previous.nextSibling : list.firstChild;
    if (wanted !== card.section) list.insertBefore(card.section, wanted);
    previous = card.section;
    UpdateCameraCard(card, camera);
  }
  for (const [name, card] of cameraCards) {
    if (seen.has(name)) continue;
    StopLive(card);
    card.section.remove();
    cameraCards.delete(name);
  }
  document.getElementById("no-cameras").hidden = cameras.length > 0;
}

async function PollCameras() {
  try {
    ShowCameras(await FetchJson("/api/cameras"));
    ShowNotice("");
  } catch (error) {
    ShowNotice("The server does not answer: " + error.message);
  }
  setTimeout(PollCameras, kCameraPollMs);
}

// ---- recordings ----

let shownRecordings = "";  // the last list drawn, so an unchanged one stays put

function PlayRecording(file, link) {
  const player = document.getElementById("player");
  for (const other of document.querySelectorAll("a.recording.playing")) other.classList.remove("playing");
  link.classList.add("playing");
  player.src = file.url;
  document.getElementById("player-title").textContent = file.name;
  player.play().catch(() => {});
}

function RecordingRow(file) {
  const row = Element("li", "recording-row");
  const start = new Date(file.start);
  const time = isNaN(start) ? file.name : start.toISOString().substring(11, 19) + " UTC";
  const link = Element("a", "recording", time);
  link.dataset.name = file.name;
  link.dataset.codec = file.codec;
  link.href = file.url;
  const download = Element("a", "download", "download");
  download.href = file.url + "?download=1";
  download.setAttribute("download", file.name);
  const facts = Element("span", "muted", BytesText(file.bytes) + (file.codec ? ", " + file.codec : ""));
  if (file.codec === "h265") facts.textContent += " (download only)";
  if (file.codec === "h265") {
    // Browsers seldom play H.265: such a file is offered for download only.
    link.classList.add("no-play");
    link.removeAttribute("href");
    link.title = "H.265: download it to play it";
  } else {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      PlayRecording(file, link);
    });
  }
  row.append(link, " ", facts, " ", download);
  return row;
}

function ShowRecordings(answer) {
  const text = JSON.stringify(answer);
  if (text === shownRecordings) return;
  shownRecordings = text;
  const list = document.getElementById("recording-list");
  const playing = list.querySelector("a.recording.playing");
  const playingName = playing ? playing.dataset.name : "";
  list.replaceChildren();
  const days = Array.isArray(answer.days) ? answer.days : [];
  if (days.length === 0) list.append(Element("p", "empty", "No recording yet."));
  for (const day of days) {
    const block = Element("div", "day");
    block.append(Element("h3", "", String(day.day)));
    const files = Element("ul", "files");
    for (const file of Array.isArray(day.files) ? day.files : []) {
      const row = RecordingRow(file);
      if (file.name === playingName) row.querySelector("a.recording").classList.add("playing");
      files.append(row);
    }
    block.append(files);
    list.append(block);
  }
}

function ShowRecordingCameras(answer) {
  const select = document.getElementById("recording-camera");
  const cameras = Array.isArray(answer.cameras) ? answer.cameras : [];
  const chosen = select.value;
  const names = cameras.map((camera) => String(camera.name));
  const current = Array.from(select.options).map((option) => option.value);
  if (names.join("\n") !== current.join("\n")) {
    select.replaceChildren(...names.map((name) => {
      const option = Element("option", "", name);
      option.value = name;
      return option;
    }));
    if (names.includes(chosen)) select.value = chosen;
  }
  const camera = cameras.find((c) => String(c.name) === select.value);
  document.getElementById("recording-summary").textContent =
      camera ? camera.files + (camera.files === 1 ? " file, " : " files, ") + BytesText(camera.bytes) : "";
}

async function RefreshRecordings() {
  ShowRecordingCameras(await FetchJson("/api/recordings"));
  const camera = document.getElementById("recording-camera").value;
  if (camera === "") {
    ShowRecordings({days: []});
    return;
  }
  ShowRecordings(await FetchJson("/api/recordings/" + encodeURIComponent(camera)));
}

async function PollRecordings() {
  try {
    await RefreshRecordings();
  } catch (error) {
    console.warn(error);
  }
  setTimeout(PollRecordings, kRecordingPollMs);
}

// ---- status ----

function Row(values) {
  const row = document.createElement("tr");
  for (const value of values) row.append(Element("td", "", String(value)));
  return row;
}

function ShowStatus(status) {
  const product = status.product || {};
  let text = (product.family || "") + " " + (product.version || "");
  if (status.supervisor) text += ", supervisor " + status.supervisor.file + " " + status.supervisor.version;
  else text += ", no supervisor";
  text += ", plugins loaded in " + status.totalLoadMs + " ms, opened in " + status.totalOpenMs + " ms";
  // The report carries the switch, not whether video is throttled now.
  text += status.throttling ? ", memory throttling on" : ", memory throttling off";
  document.getElementById("product").textContent = text.trim();
  const plugins = document.querySelector("#plugins tbody");
  plugins.replaceChildren(...(status.plugins || []).map((p) => Row(
      [p.id, p.file, p.loadMs, p.openMs, p.openCode,
       p.logLevel + (p.logLevel !== p.logLevelDefault ? " (default " + p.logLevelDefault + ")" : "")])));
  const failed = document.querySelector("#failed tbody");
  const rows = (status.failed || []).map((f) => Row([f.file, f.error]));
  failed.replaceChildren(...(rows.length > 0 ? rows : [Row(["none", ""])]));
}

async function PollStatus() {
  try {
    ShowStatus(await FetchJson("/api/status"));
  } catch (error) {
    console.warn(error);
  }
  setTimeout(PollStatus, kStatusPollMs);
}

// ---- the page ----

function StartMainPage() {
  document.getElementById("logout").addEventListener("click", async () => {
    try {
      await fetch("/logout", {method: "POST", credentials: "same-origin"});
    } finally {
      window.location.assign("/login");
    }
  });
  document.getElementById("recording-camera").addEventListener("change", () => {
    shownRecordings = "";
    RefreshRecordings().catch((error) => console.warn(error));
  });
  PollCameras();
  PollRecordings();
  PollStatus();
}

StartMainPage();
