// The console page: reads the state ten times a second, sends what the
// buttons ask with the session token, and keeps its control alive with a
// heartbeat (the console stops this page's motions when the heartbeat ends).
// STOP ALL comes first: Escape anywhere on the page, and the first stop of
// the tab order.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const client = (() => {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
})();
const $ = (id) => document.getElementById(id);
const colours = ["#1e88e5", "#e53935", "#43a047", "#8e24aa", "#fb8c00", "#00897b"];

const app = {
  controls: false,
  traceSeq: 0,
  historySeq: 0,
  trace: [],
  live: null,
  liveData: null,
  liveAxes: [],
  datalogPlot: null,
  dataLogVersion: 0,
  preview: [],
  previewFrom: null,
  liveRaw: [],
  errorSeq: 0,
  errors: [],
  jogging: null,
  jog: null,  // the last jog asked for, and whether its reply has come
  state: null,
  firstPositionAt: 0,
};
window.brenik = app; // for the browser tests

function message(text, isError) {
  const m = $("message");
  m.textContent = text || "";
  m.className = isError ? "error" : "";
}

// quiet: a success says nothing, so that it does not hide a refusal just
// shown (the stop after a refused jog).
async function post(path, params = {}, quiet = false) {
  const body = new URLSearchParams({ ...params, client });
  const res = await fetch(path, { method: "POST", headers: { "X-Brenik-Token": token }, body });
  let reply = {};
  try {
    reply = await res.json();
  } catch (e) {
    reply = { error: res.statusText };
  }
  if (!res.ok) {
    message(reply.error || res.statusText, true);
    throw new Error(reply.error || res.statusText);
  }
  if (reply.ok && !quiet) message(reply.ok);
  return reply;
}
const act = (path, params) => post(path, params).catch(() => {});
// Every read of the line carries the token too: what the line says is the
// console's business only.
const get = (path) => fetch(path, { headers: { "X-Brenik-Token": token } });

// ---- control and heartbeat ---------------------------------------------------

async function heartbeat() {
  try {
    const r = await post(app.controls ? "/api/heartbeat" : "/api/claim");
    app.controls = r.controls;
  } catch (e) {
    app.controls = false;
  }
  // The console stops a lost page's motions itself; the page lets go too, so
  // that a jog does not start again when the heartbeat comes back.
  if (!app.controls && app.jogging) app.jogging = null;
  const badge = $("control-state");
  badge.textContent = app.controls ? "in control" : "watching";
  badge.className = "badge " + (app.controls ? "you" : "watch");
  document.body.classList.toggle("watching", !app.controls);
}
setInterval(heartbeat, 200);
heartbeat();
// A beacon carries no header of ours, so the token rides in the address
// (the server checks it before it reads any body).
addEventListener("pagehide", () => {
  navigator.sendBeacon("/api/bye?" + new URLSearchParams({ token, client }));
});

function stopAll() {
  app.stopClickedAt = performance.timeOrigin + performance.now();
  app.jogging = null;
  post("/api/stopall").then((r) => (app.lastStop = r), () => {});
}
$("stop-all").addEventListener("click", stopAll);
// In the capture phase, so that no field or widget takes the key first.
addEventListener("keydown", (e) => {
  if (e.key === "Escape" || e.key === "Esc") {
    e.preventDefault();
    stopAll();
  }
}, true);
$("dl-csv").href = "/api/datalog.csv?" + new URLSearchParams({ token });

// ---- line ----------------------------------------------------------------------

$("line-set").addEventListener("click", () =>
  act("/api/line", { rate: $("set-rate").value, timeout: $("set-timeout").value }));
$("search").addEventListener("click", () => act("/api/search"));
$("scan").addEventListener("click", () => act("/api/scan"));
$("controller-read").addEventListener("click", () =>
  act("/api/controller", { address: $("controller-address").value }));

function showLine(s) {
  const l = s.line;
  $("line-port").textContent = l.port;
  $("line-device").textContent = l.device + (l.sim ? " (simulator)" : "");
  $("line-rate").textContent = l.rate;
  $("line-timeout").textContent = l.timeout;
  $("line-poll").textContent = `${l.pollHz.toFixed(1)} Hz, ${(100 * l.pollShare).toFixed(0)}% of the line`;
  $("line-failures").textContent = l.failures;
  $("line-timeouts").textContent = l.timeouts;
  const banner = $("line-banner");
  const last = app.errors.length ? app.errors[app.errors.length - 1][1] : "";
  if (l.answeredMs < 0 && l.answering) {
    banner.textContent = "line: not polled yet";
    banner.className = "banner";
  } else if (l.answering) {
    banner.textContent = `line answering, ${l.port} ${l.rate} baud`;
    banner.className = "banner ok";
  } else {
    banner.textContent = l.answeredMs < 0 ? `line silent: ${last}`
      : `line silent for ${l.silentMs} ms: ${last}`;
    banner.className = "banner dead";
  }
  document.body.classList.toggle("stale", !l.answering);
  const sel = $("set-rate");
  if (sel.options.length === 1)
    for (const r of l.rates) sel.add(new Option(r, r));
  setHtml("search-progress", l.search
    .map((st, i) => `<span class="${st}">${l.rates[i]}${st ? ": " + st : ""}</span>`)
    .join(""));
  const j = s.job;
  setHtml("job", j.name
    ? `${esc(j.name)}: ${j.running ? "running… " + esc(j.progress) : j.error ? `<span class="error">${esc(j.error)}</span>` : esc(j.result)}`
    : "");
  if (s.message && !$("message").classList.contains("error")) $("message").textContent = s.message;
}

function esc(t) {
  return String(t).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
}
const led = (on, warn) => `<span class="led ${on ? (warn ? "warn" : "on") : ""}"></span>`;
const hex = (v) => "0x" + (v >>> 0).toString(16).toUpperCase().padStart(8, "0");

// Redrawn only when something changed, so that a reader's selection stays.
function setHtml(id, html) {
  const e = $(id);
  if (e.dataset.shown !== html) {
    e.innerHTML = html;
    e.dataset.shown = html;
  }
}

function showControllers(list) {
  if (!list.length) return;
  setHtml("controller-list", list
    .map((c) => {
      if (!c.found) return `<p>controller ${c.address}: <span class="error">${esc(c.error)}</span></p>`;
      return `<div class="controller" id="controller-${c.address}">
        <b>controller ${c.address}</b> serial <b class="serial">${c.serial}</b> version ${c.version}
        (${hex(c.version)}) date ${hex(c.date)}<br>
        faults <b class="faults-word">${hex(c.faults)}</b>${c.faults ? "" : " (none)"}
        <ul class="faults">${c.faultTexts.map((t) => `<li>${esc(t)}</li>`).join("")}</ul>
        <div>digital in 1–16 ${c.digitalIn.map((v) => led(v)).join("")}</div>
        <div>digital out 1–16 ${c.digitalOut.map((v) => led(v)).join("")}</div>
        <div>differential in 1–12 ${c.differentialIn.map((v) => led(v)).join("")}</div>
        <div>analog in 1–6 ${c.analogIn.map((v) => `<code>${v.toFixed(2)}</code>`).join(" ")}</div>
        ${c.error ? `<div class="error">${esc(c.error)}</div>` : ""}
      </div>`;
    })
    .join(""));
}

// ---- axes ----------------------------------------------------------------------

function axisRows(axes) {
  const body = $("axis-rows");
  if (body.children.length === axes.length) return;
  body.innerHTML = axes
    .map(
      (a) => `<tr id="axis-${a.n}">
      <td>${a.n}</td><td class="pos" id="axis-${a.n}-pos">–</td><td id="axis-${a.n}-set"></td>
      <td id="axis-${a.n}-vel"></td><td id="axis-${a.n}-cur"></td>
      <td id="axis-${a.n}-enabled"></td><td id="axis-${a.n}-done"></td><td id="axis-${a.n}-neg"></td>
      <td id="axis-${a.n}-posl"></td><td id="axis-${a.n}-index"></td>
      <td class="buttons needs-control">
        <button data-axis="${a.n}" data-op="enable">enable</button>
        <button data-axis="${a.n}" data-op="disable">disable</button>
        <button data-axis="${a.n}" data-op="step-" title="move back by the step">−step</button>
        <button data-axis="${a.n}" data-op="step+" title="move on by the step">+step</button>
        <button data-axis="${a.n}" data-op="jog-" class="hold" title="jog while held down">jog −</button>
        <button data-axis="${a.n}" data-op="jog+" class="hold" title="jog while held down">jog +</button>
        <button data-axis="${a.n}" data-op="stop">stop</button>
        <label><input id="axis-${a.n}-target" type="number" value="0"> counts</label>
        <button data-axis="${a.n}" data-op="move">move to</button>
        <details class="setup"><summary>set-up</summary>
          <div><button data-axis="${a.n}" data-op="zero" title="set the encoder position to 0 where the axis stands">set position 0</button></div>
          <div>home: <select id="axis-${a.n}-home-dir"><option value="-1">−</option><option value="1">+</option></select>
            <label>search <input id="axis-${a.n}-home-dist" type="number" value="100000" min="1"> counts</label>
            <button data-axis="${a.n}" data-op="home" title="seek the limit switch, then the index pulse">home</button></div>
          <div>limits: <label>velocity <input id="axis-${a.n}-lv" type="number" step="any"> <span class="unit">vel. units</span></label>
            <label>acceleration <input id="axis-${a.n}-la" type="number" step="any"> <span class="unit">acc. units</span></label>
            <label>jerk <input id="axis-${a.n}-lj" type="number" step="any"> <span class="unit">jerk units</span></label></div>
          <div>limit switches: <label>− <input id="axis-${a.n}-sn" placeholder="off or INPUT:SENSE" size="10"></label>
            <label>+ <input id="axis-${a.n}-sp" placeholder="off or INPUT:SENSE" size="10"></label></div>
          <div><button data-axis="${a.n}" data-op="readlimits">read limits</button>
            <button data-axis="${a.n}" data-op="limits">set</button> <span id="axis-${a.n}-limits" class="dim"></span></div>
        </details>
      </td></tr>`)
    .join("");
}

function jogVelocity(op) {
  const v = $("jog-velocity").value.trim();
  return op === "jog-" ? (v.startsWith("-") ? v.slice(1) : "-" + v) : v;
}

$("axis-rows").addEventListener("click", (e) => {
  const b = e.target.closest("button[data-op]");
  if (!b || b.classList.contains("hold")) return;
  const n = b.dataset.axis;
  const op = b.dataset.op;
  const step = $("step").value.trim();
  // The fields go as typed: the console checks them and names the field it refuses.
  if (op === "step-" || op === "step+")
    act("/api/axis", { n, op: "step", distance: op === "step+" ? step : step.startsWith("-") ? step.slice(1) : "-" + step });
  else if (op === "move") act("/api/axis", { n, op, position: $(`axis-${n}-target`).value });
  else if (op === "home")
    act("/api/axis", { n, op, direction: $(`axis-${n}-home-dir`).value, distance: $(`axis-${n}-home-dist`).value });
  else if (op === "limits")
    act("/api/axis", { n, op, velocity: $(`axis-${n}-lv`).value, acceleration: $(`axis-${n}-la`).value,
      jerk: $(`axis-${n}-lj`).value, negative: $(`axis-${n}-sn`).value.trim(), positive: $(`axis-${n}-sp`).value.trim() });
  else act("/api/axis", { n, op });
});

// Hold to jog: pressing starts it, and anything that could mean the hand
// has left the button stops it (letting go, the pointer leaving, the
// button or the window losing focus, the page hidden).
function jogStart(b) {
  const n = b.dataset.axis;
  app.jogging = n;
  const jog = { n, answered: false };
  app.jog = jog;
  // Refused: there is nothing to stop when the button is let go.
  jog.sent = post("/api/axis", { n, op: "jog", velocity: jogVelocity(b.dataset.op) })
    .then(() => true, () => {
      if (app.jogging === n) app.jogging = null;
      return false;
    })
    .finally(() => { jog.answered = true; });
}
function jogEnd() {
  if (app.jogging === null) return;
  const n = app.jogging;
  app.jogging = null;
  post("/api/axis", { n, op: "stop" }, true).catch(() => {});
  // The Stop goes ahead of requests still waiting for the line, so a jog not
  // yet answered could reach the drive after it: stop once more when it has.
  const jog = app.jog;
  if (jog && jog.n === n && !jog.answered)
    jog.sent.then((started) => { if (started) post("/api/axis", { n, op: "stop" }, true).catch(() => {}); });
}
$("axis-rows").addEventListener("pointerdown", (e) => {
  const b = e.target.closest("button.hold");
  if (!b || e.button !== 0) return;
  e.preventDefault();
  b.focus();
  jogStart(b);
});
$("axis-rows").addEventListener("keydown", (e) => {
  const b = e.target.closest("button.hold");
  if (b && (e.key === " " || e.key === "Enter") && !e.repeat) {
    e.preventDefault();
    jogStart(b);
  }
});
$("axis-rows").addEventListener("keyup", (e) => {
  if (e.target.closest("button.hold") && (e.key === " " || e.key === "Enter")) jogEnd();
});
for (const ev of ["pointerup", "pointercancel"]) addEventListener(ev, jogEnd);
$("axis-rows").addEventListener("pointerout", (e) => {
  if (e.target.closest("button.hold")) jogEnd();
});
$("axis-rows").addEventListener("focusout", (e) => {
  if (e.target.closest("button.hold")) jogEnd();
});
addEventListener("blur", jogEnd);
document.addEventListener("visibilitychange", () => document.hidden && jogEnd());
$("axis-rows").addEventListener("contextmenu", (e) => e.target.closest("button.hold") && e.preventDefault());

function showAxes(axes, line) {
  axisRows(axes);
  for (const a of axes) {
    const row = $(`axis-${a.n}`);
    // A value not read in the latest poll is the last one known, greyed.
    const silent = a.failedInRow > 0 || !line.answering;
    row.classList.toggle("stale", silent);
    row.classList.toggle("silent", a.failedInRow > 0);
    row.title = a.error ? `axis ${a.n} does not answer: ${a.error}` : "";
    if (!a.read) {
      if (a.error) $(`axis-${a.n}-pos`).innerHTML = `<span class="error" title="${esc(a.error)}">no answer</span>`;
      continue;
    }
    $(`axis-${a.n}-pos`).textContent = a.position;
    $(`axis-${a.n}-set`).textContent = a.setpoint;
    $(`axis-${a.n}-vel`).textContent = `${a.velocity} / ${a.velocitySet}`;
    $(`axis-${a.n}-cur`).textContent = `${a.current} / ${a.currentSet}`;
    $(`axis-${a.n}-enabled`).innerHTML = led(a.enabled && !silent);
    $(`axis-${a.n}-done`).innerHTML = led(a.done && !silent);
    $(`axis-${a.n}-neg`).innerHTML = led(a.negative, true);
    $(`axis-${a.n}-posl`).innerHTML = led(a.positive, true);
    $(`axis-${a.n}-index`).innerHTML = led(a.index);
    if (a.failedInRow > 0) $(`axis-${a.n}-pos`).innerHTML = `${a.position} <span class="error">no answer</span>`;
    const lim = a.limits;
    const sw = [a.negativeSwitch && `− ${a.negativeSwitch}`, a.positiveSwitch && `+ ${a.positiveSwitch}`].filter(Boolean);
    $(`axis-${a.n}-limits`).textContent = (lim ? `velocity ${lim.velocity}, acceleration ${lim.acceleration}, jerk ${lim.jerk}` : "")
      + (sw.length ? `; switches ${sw.join(", ")}` : "");
    if (!app.firstPositionAt) app.firstPositionAt = performance.now();
  }
}

// A value axis as wide as its longest tick label and its title, so that
// neither is cut off, whatever the numbers' size.
const valueAxisSize = (self, values) =>
  16 + 24 + 7 * Math.max(4, ...(values || []).map((v) => String(v).length));

const quantities = ["position (counts)", "velocity (drive units)", "current (drive units)"];

function makeLivePlot(h) {
  const q = Number($("live-quantity").value);
  if (app.live) app.live.destroy();
  app.liveAxes = h.axes;
  app.liveData = [[], ...h.axes.map(() => [])];
  for (const s of app.liveRaw) {
    app.liveData[0].push(s[0] / 1000);
    h.axes.forEach((_, i) => app.liveData[i + 1].push(s[1 + 3 * i + q]));
  }
  app.live = new uPlot(
    {
      width: Math.max(240, Math.min(640, $("axes").clientWidth - 24)),
      height: 200,
      scales: { x: { time: false } },
      axes: [{ label: "time (s)" }, { label: quantities[q], size: valueAxisSize }],
      series: [{ label: "t (s)" }, ...h.axes.map((n, i) => ({ label: `axis ${n}`, stroke: colours[i % 6] }))],
    },
    app.liveData,
    $("live-plot"));
}
$("live-quantity").addEventListener("change", () => app.state && makeLivePlot(app.state.history));

function livePlot(h) {
  if (!app.live) makeLivePlot(h);
  if (!h.samples.length) return;
  const q = Number($("live-quantity").value);
  for (const s of h.samples) {
    app.liveRaw.push(s);
    app.liveData[0].push(s[0] / 1000);
    h.axes.forEach((_, i) => app.liveData[i + 1].push(s[1 + 3 * i + q]));
  }
  // The last 30 seconds.
  const end = app.liveData[0][app.liveData[0].length - 1];
  const from = app.liveData[0].findIndex((t) => t >= end - 30);
  if (from > 0) {
    for (const d of app.liveData) d.splice(0, from);
    app.liveRaw.splice(0, from);
  }
  app.live.setData(app.liveData);
}

function download(name, text) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([text], { type: "text/csv" }));
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}
function liveCsv() {
  const head = ["time (ms)"];
  for (const n of app.liveAxes)
    head.push(`axis ${n} position (counts)`, `axis ${n} velocity (drive units)`, `axis ${n} current (drive units)`);
  return [head.join(","), ...app.liveRaw.map((s) => s.join(","))].join("\n") + "\n";
}
$("live-csv").addEventListener("click", () => download("live.csv", liveCsv()));
app.liveCsv = liveCsv;

// ---- XY table --------------------------------------------------------------------

const xyArgs = () => {
  const shape = $("xy-shape").value;
  const params = { shape };
  $("xy-args").value.trim().split(/[\s,]+/).forEach((v, i) => (params["a" + i] = v));
  return params;
};
$("xy-shape").addEventListener("change", () => {
  $("xy-args").value = { line: "4000 2000", ellipse: "0 2000 4000 0", arc: "0 1200 2400 0 0 1 2400 1",
    home: "-1 100000 -1 100000" }[$("xy-shape").value];
});
async function preview() {
  if ($("xy-shape").value === "home") {
    app.preview = [];
    app.previewFrom = null;
    drawXy(app.state ? app.state.xy : null);
    return true;
  }
  const res = await get("/api/xy/preview?" + new URLSearchParams(xyArgs()));
  const r = await res.json();
  if (!res.ok) {
    message(r.error, true);
    return false;
  }
  app.preview = r.points;
  app.previewFrom = r.from;
  message(`preview: ${r.points.length} points from (${r.from[0]}, ${r.from[1]})`);
  drawXy(app.state ? app.state.xy : null);
  return true;
}
$("xy-preview").addEventListener("click", preview);
$("xy-run").addEventListener("click", async () => {
  if (await preview()) act("/api/xy/run", xyArgs());
});

function drawXy(xy) {
  const c = $("xy-canvas");
  const g = c.getContext("2d");
  g.clearRect(0, 0, c.width, c.height);
  // The approach: from where the table stands to the path's first point.
  const approach = app.previewFrom && app.preview.length ? [app.previewFrom, app.preview[0]] : [];
  const sets = [app.preview, xy ? xy.commanded : [], xy ? xy.track : [], approach];
  const all = sets.flat();
  if (!all.length) return;
  let [lx, hx, ly, hy] = [Infinity, -Infinity, Infinity, -Infinity];
  for (const [x, y] of all) (lx = Math.min(lx, x)), (hx = Math.max(hx, x)), (ly = Math.min(ly, y)), (hy = Math.max(hy, y));
  if (hx <= lx) hx = lx + 1;
  if (hy <= ly) hy = ly + 1;
  const m = 28;
  const k = Math.min((c.width - 2 * m) / (hx - lx), (c.height - 2 * m) / (hy - ly));
  const X = (x) => m + (x - lx) * k;
  const Y = (y) => c.height - m - (y - ly) * k; // Y up
  const line = (pts, colour, width, dash) => {
    if (!pts.length) return;
    g.beginPath();
    g.setLineDash(dash);
    g.strokeStyle = colour;
    g.lineWidth = width;
    pts.forEach(([x, y], i) => (i ? g.lineTo(X(x), Y(y)) : g.moveTo(X(x), Y(y))));
    g.stroke();
  };
  line(sets[3], "#fb8c00", 2, [2, 3]);
  line(sets[0], "#9e9e9e", 2, [6, 4]);
  line(sets[1], "rgba(30,136,229,0.45)", 7, []);
  line(sets[2], "#e53935", 1.5, []);
  g.fillStyle = "#e53935";
  for (const [x, y] of sets[2]) g.fillRect(X(x) - 1.5, Y(y) - 1.5, 3, 3);
  g.setLineDash([]);
  g.fillStyle = "#555";
  g.fillText(`X ${lx}..${hx} counts`, 4, 12);
  g.fillText(`Y ${ly}..${hy} counts`, 4, c.height - 6);
}

// ---- data log ---------------------------------------------------------------------

for (const [i, sel] of Array.from(document.querySelectorAll("select.signal")).entries()) {
  sel.add(new Option("unused", "-1"));
  for (let s = 0; s <= 8; ++s) sel.add(new Option("signal " + s, s));
  sel.value = String(i < 2 ? i + 1 : -1);
}
$("dl-capture").addEventListener("click", () =>
  act("/api/datalog", {
    address: $("dl-address").value,
    axis: $("dl-axis").value,
    ch0: $("dl-ch0").value,
    ch1: $("dl-ch1").value,
    ch2: $("dl-ch2").value,
    time: $("dl-time").value,
    trigger: $("dl-trigger").value,
    samples: $("dl-samples").value,
  }));

async function showDataLog() {
  const r = await (await get("/api/datalog")).json();
  if (!r.samples) return;
  const data = [r.samples[0].map((_, i) => i), ...r.samples];
  if (app.datalogPlot) app.datalogPlot.destroy();
  app.datalogPlot = new uPlot(
    {
      width: Math.max(240, Math.min(640, $("datalog").clientWidth - 24)),
      height: 220,
      scales: { x: { time: false } },
      axes: [{ label: `sample index (sample time setting ${r.sampleTime})` }, { label: "value (raw)", size: valueAxisSize }],
      series: [
        { label: "sample" },
        ...r.channels.map((ch, i) => ({ label: `ch ${ch} (signal ${r.signals[i]})`, stroke: colours[i] })),
      ],
    },
    data,
    $("datalog-plot"));
}

// ---- errors ------------------------------------------------------------------------

function showErrors(e) {
  if (!e.entries.length) return;
  app.errors.push(...e.entries);
  if (app.errors.length > 500) app.errors.splice(0, app.errors.length - 500);
  app.errorSeq = e.seq;
  $("error-count").textContent = `(${app.errors.length} kept, newest first)`;
  setHtml("error-history", app.errors
    .slice(-100)
    .reverse()
    .map(([ms, text]) => `<li><code>${ms} ms</code> ${esc(text)}</li>`)
    .join(""));
}

// ---- trace -------------------------------------------------------------------------

// Redrawn at most three times a second: the trace runs to thousands of lines
// a second, and a busy page would answer its buttons late. The whole buffer
// stays in the pane, to be scrolled back through.
let traceDrawn = 0;
let traceDirty = true;
for (const id of ["trace-filter", "trace-lib", "trace-frames", "trace-pause"])
  $(id).addEventListener("input", () => (traceDirty = true));

function showTrace(t) {
  app.trace.push(...t.entries);
  if (app.trace.length > 6000) app.trace.splice(0, app.trace.length - 6000);
  traceDirty = traceDirty || t.entries.length > 0;
  if ($("trace-pause").checked || !traceDirty || performance.now() - traceDrawn < 300) return;
  const pre = $("trace-lines");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  // A reader scrolled back keeps their place until they come back down.
  if (!atEnd && pre.childElementCount) return;
  traceDrawn = performance.now();
  traceDirty = false;
  const f = $("trace-filter").value.trim();
  const not = f.startsWith("!");
  const word = (not ? f.slice(1) : f).toLowerCase();
  const lib = $("trace-lib").checked;
  const frames = $("trace-frames").checked;
  const shown = app.trace.filter(([, , kind, text]) => {
    if (kind === "lib" ? !lib : !frames) return false;
    if (!word) return true;
    return text.toLowerCase().includes(word) !== not;
  });
  $("trace-count").textContent = `${shown.length} of ${app.trace.length} lines`;
  pre.innerHTML = shown
    .map(([, ms, kind, text]) => `<span class="${kind}">${String(ms).padStart(9)} ms ${kind.padEnd(6)} ${esc(text)}</span>`)
    .join("\n");
  pre.scrollTop = pre.scrollHeight;
}

// ---- the state loop -----------------------------------------------------------------

async function tick() {
  try {
    const q = new URLSearchParams({ trace: app.traceSeq, history: app.historySeq, errors: app.errorSeq, client });
    const s = await (await get("/api/state?" + q)).json();
    app.state = s;
    app.traceSeq = s.trace.seq;
    app.historySeq = s.history.seq;
    showErrors(s.errors);
    showLine(s);
    showControllers(s.controllers);
    showAxes(s.axes, s.line);
    livePlot(s.history);
    $("xy-axes").textContent = `X axis ${s.xy.x}, Y axis ${s.xy.y}; steps ${s.steps[0]}, ${s.steps[1]} counts`;
    $("xy-info").textContent = s.xy.shape
      ? `${s.xy.shape}${s.xy.running ? " running" : ""}: ${s.xy.commanded.length} commanded, ${s.xy.track.length} reported`
      : "";
    const xyKey = `${s.xy.shape}/${s.xy.commanded.length}/${s.xy.track.length}`;
    if (xyKey !== app.xyKey) {
      app.xyKey = xyKey;
      drawXy(s.xy);
    }
    if (s.dataLogVersion !== app.dataLogVersion) {
      app.dataLogVersion = s.dataLogVersion;
      showDataLog();
    }
    showTrace(s.trace);
  } catch (e) {
    message("the console does not answer: " + e.message, true);
  }
  setTimeout(tick, 100);
}
tick();
