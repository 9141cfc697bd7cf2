// The console page: reads the state ten times a second, sends what the
// buttons ask with the session token, and keeps its control alive with a
// heartbeat (the console stops this page's motions when the heartbeat ends).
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
  state: null,
  firstPositionAt: 0,
};
window.brenik = app; // for the browser tests

function message(text, isError) {
  const m = $("message");
  m.textContent = text || "";
  m.className = isError ? "error" : "";
}

async function post(path, params = {}) {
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
  if (reply.ok) message(reply.ok);
  return reply;
}
const act = (path, params) => post(path, params).catch(() => {});

// ---- control and heartbeat ---------------------------------------------------

async function heartbeat() {
  try {
    const r = await post(app.controls ? "/api/heartbeat" : "/api/claim");
    app.controls = r.controls;
  } catch (e) {
    app.controls = false;
  }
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

$("stop-all").addEventListener("click", () => {
  app.stopClickedAt = performance.timeOrigin + performance.now();
  post("/api/stopall").then((r) => (app.lastStop = r), () => {});
});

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
  $("line-summary").textContent = `${l.port} ${l.rate} baud`;
  const sel = $("set-rate");
  if (sel.options.length === 1)
    for (const r of l.rates) sel.add(new Option(r, r));
  setHtml("search-progress", l.search
    .map((st, i) => `<span class="${st}">${l.rates[i]}${st ? ": " + st : ""}</span>`)
    .join(""));
  const j = s.job;
  setHtml("job", j.name
    ? `${esc(j.name)}: ${j.running ? "running…" : j.error ? `<span class="error">${esc(j.error)}</span>` : esc(j.result)}`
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
      <td id="axis-${a.n}-enabled"></td><td id="axis-${a.n}-done"></td><td id="axis-${a.n}-neg"></td>
      <td id="axis-${a.n}-posl"></td><td id="axis-${a.n}-index"></td>
      <td class="buttons needs-control">
        <button data-axis="${a.n}" data-op="enable">enable</button>
        <button data-axis="${a.n}" data-op="disable">disable</button>
        <button data-axis="${a.n}" data-op="step-" title="move back by the step">−step</button>
        <button data-axis="${a.n}" data-op="step+" title="move on by the step">+step</button>
        <button data-axis="${a.n}" data-op="jog-">jog −</button>
        <button data-axis="${a.n}" data-op="jog+">jog +</button>
        <button data-axis="${a.n}" data-op="stop">stop</button>
        <input id="axis-${a.n}-target" type="number" value="0">
        <button data-axis="${a.n}" data-op="move">move to</button>
      </td></tr>`)
    .join("");
}

$("axis-rows").addEventListener("click", (e) => {
  const b = e.target.closest("button[data-op]");
  if (!b) return;
  const n = b.dataset.axis;
  const op = b.dataset.op;
  const step = Number($("step").value);
  const vel = Number($("jog-velocity").value);
  if (op === "step-" || op === "step+") act("/api/axis", { n, op: "step", distance: op === "step+" ? step : -step });
  else if (op === "jog-" || op === "jog+") act("/api/axis", { n, op: "jog", velocity: op === "jog+" ? vel : -vel });
  else if (op === "move") act("/api/axis", { n, op, position: $(`axis-${n}-target`).value });
  else act("/api/axis", { n, op });
});

function showAxes(axes) {
  axisRows(axes);
  for (const a of axes) {
    if (!a.read) {
      if (a.error) $(`axis-${a.n}-pos`).innerHTML = `<span class="error" title="${esc(a.error)}">no answer</span>`;
      continue;
    }
    $(`axis-${a.n}-pos`).textContent = a.position;
    $(`axis-${a.n}-set`).textContent = a.setpoint;
    $(`axis-${a.n}-enabled`).innerHTML = led(a.enabled);
    $(`axis-${a.n}-done`).innerHTML = led(a.done);
    $(`axis-${a.n}-neg`).innerHTML = led(a.negative, true);
    $(`axis-${a.n}-posl`).innerHTML = led(a.positive, true);
    $(`axis-${a.n}-index`).innerHTML = led(a.index);
    $(`axis-${a.n}`).title = a.error;
    if (!app.firstPositionAt) app.firstPositionAt = performance.now();
  }
}

function livePlot(h) {
  if (!app.live) {
    app.liveAxes = h.axes;
    app.liveData = [[], ...h.axes.map(() => [])];
    app.live = new uPlot(
      {
        width: Math.min(640, $("axes").clientWidth - 24),
        height: 200,
        scales: { x: { time: false } },
        axes: [{ label: "s" }, {}],
        series: [{ label: "t" }, ...h.axes.map((n, i) => ({ label: `axis ${n}`, stroke: colours[i % 6] }))],
      },
      app.liveData,
      $("live-plot"));
  }
  if (!h.samples.length) return;
  for (const s of h.samples) {
    app.liveData[0].push(s[0] / 1000);
    for (let i = 1; i < s.length; ++i) app.liveData[i].push(s[i]);
  }
  // The last 30 seconds.
  const from = app.liveData[0].findIndex((t) => t >= app.liveData[0][app.liveData[0].length - 1] - 30);
  if (from > 0) for (const d of app.liveData) d.splice(0, from);
  app.live.setData(app.liveData);
}

// ---- XY table --------------------------------------------------------------------

const xyArgs = () => {
  const shape = $("xy-shape").value;
  const params = { shape };
  $("xy-args").value.trim().split(/[\s,]+/).forEach((v, i) => (params["a" + i] = v));
  return params;
};
$("xy-shape").addEventListener("change", () => {
  $("xy-args").value = { line: "4000 2000", ellipse: "0 2000 4000 0", arc: "0 1200 2400 0 0 1 2400 1" }[
    $("xy-shape").value];
});
async function preview() {
  const res = await fetch("/api/xy/preview?" + new URLSearchParams(xyArgs()));
  const r = await res.json();
  if (!res.ok) {
    message(r.error, true);
    return false;
  }
  app.preview = r.points;
  message(`preview: ${r.points.length} points`);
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
  const sets = [app.preview, xy ? xy.commanded : [], xy ? xy.track : []];
  const all = sets.flat();
  if (!all.length) return;
  let [lx, hx, ly, hy] = [Infinity, -Infinity, Infinity, -Infinity];
  for (const [x, y] of all) (lx = Math.min(lx, x)), (hx = Math.max(hx, x)), (ly = Math.min(ly, y)), (hy = Math.max(hy, y));
  if (hx <= lx) hx = lx + 1;
  if (hy <= ly) hy = ly + 1;
  const m = 24;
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
  line(sets[0], "#9e9e9e", 2, [6, 4]);
  line(sets[1], "rgba(30,136,229,0.45)", 7, []);
  line(sets[2], "#e53935", 1.5, []);
  g.fillStyle = "#e53935";
  for (const [x, y] of sets[2]) g.fillRect(X(x) - 1.5, Y(y) - 1.5, 3, 3);
  g.setLineDash([]);
  g.fillStyle = "#555";
  g.fillText(`X ${lx}..${hx}  Y ${ly}..${hy}`, 4, 12);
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
  const r = await (await fetch("/api/datalog")).json();
  if (!r.samples) return;
  const data = [r.samples[0].map((_, i) => i), ...r.samples];
  if (app.datalogPlot) app.datalogPlot.destroy();
  app.datalogPlot = new uPlot(
    {
      width: Math.min(640, $("datalog").clientWidth - 24),
      height: 220,
      scales: { x: { time: false } },
      axes: [{ label: `sample (time ${r.sampleTime})` }, {}],
      series: [
        { label: "sample" },
        ...r.channels.map((ch, i) => ({ label: `ch ${ch} (signal ${r.signals[i]})`, stroke: colours[i] })),
      ],
    },
    data,
    $("datalog-plot"));
}

// ---- trace -------------------------------------------------------------------------

// Redrawn at most three times a second: the trace runs to thousands of lines
// a second, and a busy page would answer its buttons late.
let traceDrawn = 0;
let traceDirty = true;
for (const id of ["trace-filter", "trace-lib", "trace-frames", "trace-pause"])
  $(id).addEventListener("input", () => (traceDirty = true));

function showTrace(t) {
  app.trace.push(...t.entries);
  if (app.trace.length > 5000) app.trace.splice(0, app.trace.length - 5000);
  traceDirty = traceDirty || t.entries.length > 0;
  if ($("trace-pause").checked || !traceDirty || performance.now() - traceDrawn < 300) return;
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
  const tail = shown.slice(-400);
  $("trace-count").textContent = `${shown.length} of ${app.trace.length} lines`;
  const pre = $("trace-lines");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.innerHTML = tail
    .map(([, ms, kind, text]) => `<span class="${kind}">${(ms / 1000).toFixed(3).padStart(9)} ${kind.padEnd(6)} ${esc(text)}</span>`)
    .join("\n");
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

// ---- the state loop -----------------------------------------------------------------

async function tick() {
  try {
    const q = new URLSearchParams({ trace: app.traceSeq, history: app.historySeq, client });
    const s = await (await fetch("/api/state?" + q)).json();
    app.state = s;
    app.traceSeq = s.trace.seq;
    app.historySeq = s.history.seq;
    showLine(s);
    showControllers(s.controllers);
    showAxes(s.axes);
    livePlot(s.history);
    $("xy-axes").textContent = `X axis ${s.xy.x}, Y axis ${s.xy.y}`;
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
