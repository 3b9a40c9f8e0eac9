// The quor dashboard: a timer list and a page per timer, read from the
// host's /v1 API (the same answers from quor-service and `quor dashboard`).
// Everything user-supplied goes into the page as text, never as markup.
"use strict";

const REFRESH_MS = 5000;
const TOKEN_KEY = "quor.dashboard.token";
const API = new URL("../v1/", location.href);

const $ = (sel) => document.querySelector(sel);

// ---- elements and text ----

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "class") node.className = value;
    else if (key.startsWith("data-")) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

function badge(text) {
  return text ? el("span", {class: `badge ${text}`}, text) : el("span", {class: "muted"}, "-");
}

// A span in its two largest units: "1h 5m", "4m 59s", "12s".
function span(seconds) {
  let s = Math.floor(Math.abs(seconds));
  const units = [["w", 604800], ["d", 86400], ["h", 3600], ["m", 60], ["s", 1]];
  const parts = [];
  for (const [unit, size] of units) {
    if (s >= size) { parts.push(`${Math.floor(s / size)}${unit}`); s %= size; }
    if (parts.length === 2) break;
  }
  return parts.length ? parts.join(" ") : "0s";
}

function millis(ms) {
  if (ms === null || ms === undefined || Number.isNaN(ms)) return "-";
  if (Math.abs(ms) < 1000) return `${Math.round(ms)} ms`;
  if (Math.abs(ms) < 60000) return `${(ms / 1000).toFixed(1)} s`;
  return (ms < 0 ? "-" : "") + span(ms / 1000);
}

function instant(text) {
  return text ? new Date(text) : null;
}

const FIELDS = {weekday: "short", month: "short", day: "numeric", hour: "2-digit",
                minute: "2-digit", second: "2-digit", hour12: false, timeZoneName: "short"};
const THIS_YEAR = new Intl.DateTimeFormat(undefined, FIELDS);
const OTHER_YEAR = new Intl.DateTimeFormat(undefined, {...FIELDS, year: "numeric"});
// The year is shown only when it is not the current one.
const LOCAL = {
  format: (t) => (t.getFullYear() === new Date().getFullYear() ? THIS_YEAR : OTHER_YEAR).format(t),
};

// An instant in the viewer's zone, with UTC on hover.
function timeEl(text) {
  const t = instant(text);
  if (!t || Number.isNaN(t.getTime())) return el("span", {class: "muted"}, "-");
  return el("time", {dateTime: t.toISOString(),
                     title: t.toISOString().replace("T", " ").replace(/\.000Z$|Z$/, "") + " UTC"},
            LOCAL.format(t));
}

// A live countdown to `text`; the ticker rewrites it every second.
function countdownEl(text) {
  if (!text) return el("span", {class: "muted"}, "-");
  const node = el("span", {class: "countdown", "data-at": text});
  tick(node);
  return node;
}

function tick(node) {
  const left = (instant(node.dataset.at).getTime() - Date.now()) / 1000;
  node.textContent = left >= 0 ? `in ${span(left)}` : `${span(-left)} overdue`;
  node.classList.toggle("overdue", left < -1);
}

// ---- schedules in words ----

const DAY_NAMES = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTH_NAMES = ["January", "February", "March", "April", "May", "June", "July",
                     "August", "September", "October", "November", "December"];
const DAY_KEYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];
const MONTH_KEYS = MONTH_NAMES.map((m) => m.slice(0, 3).toLowerCase());
const UNIT_WORDS = {s: "second", m: "minute", h: "hour", d: "day", w: "week"};

function durationWords(text) {
  const parts = [...String(text).matchAll(/(\d+)\s*([smhdw])/gi)];
  if (!parts.length || parts.map((p) => p[0]).join("") !== String(text).replace(/\s+/g, "")) {
    return String(text);
  }
  return parts.map(([, n, u]) => {
    const word = UNIT_WORDS[u.toLowerCase()];
    return n === "1" ? `1 ${word}` : `${n} ${word}s`;
  }).join(" ");
}

function cronValue(text, kind) {
  const key = text.toLowerCase();
  if (kind === "dow" && DAY_KEYS.includes(key)) return DAY_KEYS.indexOf(key) + 1;
  if (kind === "month" && MONTH_KEYS.includes(key)) return MONTH_KEYS.indexOf(key) + 1;
  return /^\d+$/.test(text) ? Number(text) : null;
}

// One value of a field in words: days of week are 1 = Sunday .. 7.
function valueWords(n, kind) {
  if (kind === "dow") return DAY_NAMES[(n - 1 + 7) % 7];
  if (kind === "month") return MONTH_NAMES[n - 1] || String(n);
  return String(n);
}

// A field's items in words ("Monday to Friday", "every 15th"), or null
// when the field holds something this reader does not know.
function fieldWords(field, kind) {
  const items = field.split(",").map((item) => {
    const [range, step] = item.split("/");
    let text;
    if (range === "*" || range === "?") {
      text = step ? `every ${step}` : "every";
    } else {
      const [a, b] = range.split("-").map((v) => cronValue(v, kind));
      if (a === null || (range.includes("-") && b === null)) return null;
      text = range.includes("-") ? `${valueWords(a, kind)} to ${valueWords(b, kind)}`
                                 : valueWords(a, kind);
      if (step) text += ` every ${step}`;
    }
    return text;
  });
  return items.includes(null) ? null : items.join(", ");
}

const pad = (n) => String(n).padStart(2, "0");
const isNumber = (f) => /^\d+$/.test(f);

function cronWords(expr) {
  const f = expr.trim().split(/\s+/);
  if (f.length !== 5) return null;
  const [minute, hour, dom, month, dow] = f;
  let when;
  if (isNumber(minute) && isNumber(hour)) {
    when = `at ${pad(hour)}:${pad(minute)}`;
  } else if (isNumber(minute) && /^\d+(,\d+)*$/.test(hour)) {
    when = "at " + hour.split(",").map((h) => `${pad(h)}:${pad(minute)}`).join(", ");
  } else if (isNumber(minute) && hour === "*") {
    when = minute === "0" ? "every hour, on the hour" : `every hour at minute ${minute}`;
  } else if (minute === "*" && hour === "*") {
    when = "every minute";
  } else if (/^\*\/\d+$/.test(minute) && hour === "*") {
    when = `every ${minute.slice(2)} minutes`;
  } else {
    const m = fieldWords(minute, "minute"), h = fieldWords(hour, "hour");
    if (m === null || h === null) return null;
    when = `at minute ${m} of hour ${h}`;
  }
  const everyDay = [dom, month, dow].every((x) => x === "*" || x === "?");
  const parts = [everyDay && when.startsWith("at ") ? `${when} every day` : when];
  if (dom !== "*" && dom !== "?") {
    const w = fieldWords(dom, "dom");
    if (w === null) return null;
    parts.push(`on day ${w} of the month`);
  }
  if (dow !== "*" && dow !== "?") {
    const w = fieldWords(dow, "dow");
    if (w === null) return null;
    parts.push(dom !== "*" && dom !== "?" ? `when it is ${w}` : `on ${w}`);
  }
  if (month !== "*") {
    const w = fieldWords(month, "month");
    if (w === null) return null;
    parts.push(`in ${w}`);
  }
  return parts.join(", ");
}

// [words, as written] for a schedule such as {"cron": "0 9 * * 2-6"}.
function scheduleText(schedule) {
  if (!schedule) return ["-", ""];
  const [kind, value] = Object.entries(schedule)[0] || [];
  const written = `${kind} ${value}`;
  if (kind === "cron") return [cronWords(String(value)) || written, written];
  if (kind === "every") return [`every ${durationWords(value)}`, written];
  if (kind === "after") {
    return [/^0+[smhdw]?$/.test(String(value)) ? "once, as soon as it was set"
                                               : `once, ${durationWords(value)} after it was set`,
            written];
  }
  if (kind === "at") {
    const t = instant(value);
    return [t && !Number.isNaN(t.getTime()) ? `once, at ${LOCAL.format(t)}` : written, written];
  }
  return [written, written];
}

// ---- the API ----

class Unauthorized extends Error {}

function token() {
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

async function api(method, path) {
  const response = await fetch(new URL(path, API), {
    method,
    headers: {"Authorization": `Bearer ${token()}`, "Accept": "application/json",
              "X-Quor-Dashboard": "1"},
    cache: "no-store",
  });
  let body = null;
  try { body = await response.json(); } catch (e) { body = null; }
  if (response.status === 401) throw new Unauthorized((body && body.error) || "unauthorized");
  if (!response.ok) {
    const err = new Error((body && body.error) || `HTTP ${response.status}`);
    err.status = response.status;
    throw err;
  }
  return body;
}

// A name as one path segment: characters outside the path's own set are
// escaped; quor-service's names never hold one.
function segment(name) {
  return String(name).replace(/[^A-Za-z0-9\-._~!$&'()*+,;=:@]/gu,
                              (c) => encodeURIComponent(c));
}

// ---- views ----

const filters = {state: "", outcome: ""};
let view = null;      // the view on screen: {name, load}
let timer = null;     // the timer on the timer page

function show(id) {
  for (const section of document.querySelectorAll("main > section")) {
    section.hidden = section.id !== id;
  }
}

function flash(text, isError) {
  const node = $("#flash");
  node.hidden = !text;
  node.textContent = text || "";
  node.classList.toggle("error", Boolean(isError));
}

function renderCounts(timers) {
  const counts = new Map();
  for (const t of timers) counts.set(t.state, (counts.get(t.state) || 0) + 1);
  const nav = $("#counts");
  const links = [["", timers.length, "timers"], ...[...counts].sort().map(([s, n]) => [s, n, s])];
  nav.replaceChildren(...links.map(([state, n, label]) => {
    const link = el("a", {href: "#/", "data-state": state,
                          title: state ? `show only ${state} timers` : "show every timer"},
                    el("b", {}, n), ` ${label}`);
    link.addEventListener("click", () => {
      filters.state = state;
      if ((location.hash || "#/") === "#/") refresh();
    });
    return link;
  }));
}

function fillSelect(select, values, current) {
  const keep = [...new Set([...values, current].filter(Boolean))].sort();
  select.replaceChildren(el("option", {value: ""}, "all"),
                         ...keep.map((v) => el("option", {value: v}, v)));
  select.value = current;
}

function byNextRun(a, b) {
  const ta = a.next_run_at ? Date.parse(a.next_run_at) : Infinity;
  const tb = b.next_run_at ? Date.parse(b.next_run_at) : Infinity;
  if (ta !== tb) return ta < tb ? -1 : 1;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

async function loadList() {
  const timers = await api("GET", "timers");
  renderCounts(timers);
  fillSelect($("#filter-state"), timers.map((t) => t.state), filters.state);
  fillSelect($("#filter-outcome"), timers.map((t) => t.last_outcome || "none"), filters.outcome);
  const shown = timers.filter((t) =>
    (!filters.state || t.state === filters.state) &&
    (!filters.outcome || (t.last_outcome || "none") === filters.outcome)).sort(byNextRun);
  const rows = shown.map((t) => {
    const [words, written] = scheduleText(t.schedule);
    return el("tr", {"data-name": t.name},
      el("td", {}, el("a", {href: `#/timer/${encodeURIComponent(t.name)}`}, t.name),
         t.task ? el("span", {class: "sub"}, t.task) : null),
      el("td", {class: "schedule"}, words,
         words !== written ? el("span", {class: "sub"}, written) : null),
      el("td", {}, t.timezone || "-"),
      el("td", {}, badge(t.state)),
      el("td", {}, timeEl(t.next_run_at)),
      el("td", {}, countdownEl(t.next_run_at)),
      el("td", {}, timeEl(t.last_run_at)),
      el("td", {title: t.last_error || ""}, badge(t.last_outcome)),
      el("td", {class: "num"}, millis(t.last_duration_ms)),
      el("td", {class: "num"}, t.retries_last_7d ?? "-"));
  });
  $("#timers tbody").replaceChildren(...rows);
  $("#empty").hidden = rows.length > 0;
  $("#shown").textContent = shown.length === timers.length ? ""
    : `${shown.length} of ${timers.length} shown`;
}

function definitionRows(t) {
  const [words, written] = scheduleText(t.schedule);
  const rows = [
    ["Timer", t.name],
    ["Task", t.task || "-"],
    ["Schedule", el("span", {}, words, el("span", {class: "sub"}, written))],
    ["Zone", t.timezone || "-"],
    ["Max attempts", t.max_attempts ?? "-"],
    ["State", badge(t.state)],
    ["Next run", t.next_run_at ? el("span", {}, timeEl(t.next_run_at), " (",
                                    countdownEl(t.next_run_at), ")") : "-"],
    ["Last run", timeEl(t.last_run_at)],
    ["Last outcome", badge(t.last_outcome)],
    ["Last duration", millis(t.last_duration_ms)],
    ["Retries (7 d)", t.retries_last_7d ?? "-"],
  ];
  // The schedule policy's options, when set.
  const policy = [
    ["Overlap", t.overlap, String],
    ["Catch-up", t.catchup, (v) => `missed fires of the last ${durationWords(v)}`],
    ["Jitter", t.jitter, (v) => `up to ${durationWords(v)}`],
    ["Starts", t.start_at, timeEl],
    ["Ends", t.end_at, timeEl],
    ["Timeout", t.timeout, durationWords],
  ];
  for (const [label, value, show] of policy) {
    if (value !== null && value !== undefined) rows.push([label, show(value)]);
  }
  if (t.last_error) rows.push(["Last error", el("pre", {class: "error"}, t.last_error)]);
  if (t.payload !== null && t.payload !== undefined) {
    rows.push(["Payload", el("pre", {class: "sub"}, JSON.stringify(t.payload, null, 2))]);
  }
  rows.push(["Created", timeEl(t.created_at)]);
  return rows.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v)]);
}

function setButtons(state) {
  const enabled = {
    trigger: !["paused", "cancelled", "running"].includes(state),
    pause: !["paused", "cancelled"].includes(state),
    resume: state === "paused",
    cancel: state !== "cancelled",
  };
  for (const button of document.querySelectorAll("#timer-view [data-action]")) {
    button.disabled = !enabled[button.dataset.action];
  }
}

async function loadTimer(name) {
  const base = `timers/${segment(name)}`;
  const [t, runs, next] = await Promise.all([
    api("GET", base),
    api("GET", `${base}/history?limit=50`),
    api("GET", `${base}/next?count=10`).catch((e) => e),
  ]);
  timer = t;
  $("#timer-name").textContent = t.name;
  const state = $("#timer-state");
  state.className = `badge ${t.state}`;
  state.textContent = t.state;
  setButtons(t.state);
  $("#definition").replaceChildren(...definitionRows(t));
  // A list of instants, or an object holding one.
  const fires = Array.isArray(next) ? next
    : (next && !(next instanceof Error) && Object.values(next).find(Array.isArray)) || null;
  $("#next-fires").replaceChildren(...(fires
    ? (fires.length ? fires.map((f) => el("li", {}, timeEl(f)))
                    : [el("li", {class: "muted none"}, "none to come")])
    : [el("li", {class: "muted none"},
          `not available: ${next instanceof Error ? next.message : "unexpected answer"}`)]));
  const rows = [...runs].reverse().map((r) => {
    const started = instant(r.started_at), due = instant(r.due_at);
    const finished = instant(r.finished_at);
    const duration = r.duration_ms ?? (started && finished ? finished - started : null);
    const lateness = started && due ? started - due : null;
    return el("tr", {"data-run": r.run_id, "data-outcome": r.outcome},
      el("td", {}, timeEl(r.started_at), el("span", {class: "sub"}, r.run_id)),
      el("td", {}, timeEl(r.due_at)),
      el("td", {class: "num"}, r.attempt ?? "-"),
      el("td", {}, badge(r.outcome)),
      el("td", {class: "num"}, millis(duration)),
      el("td", {class: "num"}, millis(lateness)),
      el("td", {}, r.worker_id || "-"),
      el("td", {}, r.error ? el("pre", {class: "error"}, r.error) : ""));
  });
  $("#runs tbody").replaceChildren(...rows);
  $("#no-runs").hidden = rows.length > 0;
}

const ACTION_TEXT = {trigger: "triggered", pause: "paused", resume: "resumed", cancel: "cancelled"};

async function act(action) {
  if (!timer) return;
  const name = timer.name;
  if (action === "cancel" &&
      !confirm(`Cancel timer "${name}" for good? Only a changed definition revives it.`)) {
    return;
  }
  try {
    await api("POST", `timers/${segment(name)}/${action}`);
    flash(`${name}: ${ACTION_TEXT[action]}`);
  } catch (e) {
    handle(e);
    return;
  }
  refresh();
}

// ---- routing and refresh ----

function handle(error) {
  if (error instanceof Unauthorized) {
    const given = token();
    sessionStorage.removeItem(TOKEN_KEY);
    show("login-view");
    flash(given ? `token refused: ${error.message}` : "", true);
    return;
  }
  flash(error.message, true);
}

function route() {
  const hash = location.hash || "#/";
  const m = hash.match(/^#\/timer\/(.+)$/);
  if (m) {
    const name = decodeURIComponent(m[1]);
    view = {id: "timer-view", load: () => loadTimer(name)};
  } else {
    view = {id: "list-view", load: loadList};
  }
  flash("");
  refresh(true);
}

let loading = false;

async function refresh(switching) {
  if (!token()) { show("login-view"); return; }
  if (loading && !switching) return;
  loading = true;
  try {
    await view.load();
    if (view.id === "timer-view" || view.id === "list-view") {
      if (switching || $(`#${view.id}`).hidden) show(view.id);
      if (view.id === "timer-view") api("GET", "timers").then(renderCounts, () => {});
    }
    $("#updated").textContent = `updated ${new Date().toLocaleTimeString()}`;
    $("#logout").hidden = false;
    if ($("#flash").classList.contains("error")) flash("");
  } catch (e) {
    handle(e);
  } finally {
    loading = false;
  }
}

function start() {
  // A token handed over in the address (#token=...) is kept for this tab
  // and taken out of the address at once.
  const given = location.hash.match(/^#token=([^&]+)/);
  if (given) {
    sessionStorage.setItem(TOKEN_KEY, decodeURIComponent(given[1]));
    history.replaceState(null, "", location.pathname + location.search + "#/");
  }
  $("#login-form").addEventListener("submit", (event) => {
    event.preventDefault();
    sessionStorage.setItem(TOKEN_KEY, $("#token-input").value.trim());
    $("#token-input").value = "";
    route();
  });
  $("#logout").addEventListener("click", () => {
    sessionStorage.removeItem(TOKEN_KEY);
    $("#logout").hidden = true;
    show("login-view");
  });
  $("#filter-state").addEventListener("change", (e) => { filters.state = e.target.value; refresh(); });
  $("#filter-outcome").addEventListener("change", (e) => { filters.outcome = e.target.value; refresh(); });
  for (const button of document.querySelectorAll("#timer-view [data-action]")) {
    button.addEventListener("click", () => act(button.dataset.action));
  }
  window.addEventListener("hashchange", route);
  setInterval(() => { if (!document.hidden) refresh(); }, REFRESH_MS);
  setInterval(() => document.querySelectorAll(".countdown[data-at]").forEach(tick), 1000);
  route();
}

start();
