#include "web/StatusPage.h"

const std::string& StatusPage::Html()
{
    static const std::string page = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>zezeruviv</title>
<style>
body { background: #0d0f12; color: #e8e8e8; font: 14px/1.4 sans-serif; margin: 16px; }
h1 { font-size: 18px; margin: 0 0 8px 0; }
h2 { font-size: 15px; margin: 18px 0 6px 0; }
#summary span { margin-right: 20px; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: 4px 10px; border-bottom: 1px solid #2a2e35; vertical-align: middle; }
th { color: #9aa3ad; font-weight: normal; }
td.tc { font-family: monospace; font-size: 15px; }
.state { font-weight: bold; text-transform: uppercase; }
.thumb { width: 320px; height: 180px; background: #000; display: block; }
.none { color: #5d6570; }
#error { color: #e06c6c; }
</style>
</head>
<body>
<h1>zezeruviv <span id="version"></span></h1>
<div id="summary">
<span>Catalogue: <b id="catalogue">-</b> clips</span>
<span>VDCP clients: <b id="clients-vdcp">-</b></span>
<span>Quarn clients: <b id="clients-quarn">-</b></span>
<span>Local control: <b id="local-control">-</b></span>
<span id="error"></span>
</div>
<h2>Outputs</h2>
<table>
<thead><tr><th>Output</th><th>On air</th><th>State</th><th>Clip</th><th>Position</th><th>Time left</th><th>Cued</th><th>Last repeat</th><th>Driven by</th></tr></thead>
<tbody id="outputs"></tbody>
</table>
<h2>Inputs</h2>
<table>
<thead><tr><th>Input</th><th>State</th><th>Clip</th><th>Driven by</th></tr></thead>
<tbody id="inputs"></tbody>
</table>
<script>
"use strict";
let tick = 0;
function cell(row, id, cls) {
  const td = document.createElement("td");
  if (id) td.id = id;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}
function text(td, value) {
  td.textContent = value === null || value === undefined || value === "" ? "\u2014" : String(value);
  td.classList.toggle("none", td.textContent === "\u2014");
}
function row(body, kind, ch) {
  const id = kind + "-" + ch.number;
  let tr = document.getElementById(id);
  if (!tr) {
    tr = document.createElement("tr");
    tr.id = id;
    cell(tr, null, null).textContent = (kind === "output" ? "Output " : "Input ") + ch.number + " (" + ch.device + ")";
    if (kind === "output") {
      const img = document.createElement("img");
      img.className = "thumb";
      img.id = "thumb-" + ch.number;
      img.alt = "output " + ch.number;
      cell(tr, null, null).appendChild(img);
    }
    cell(tr, "state-" + id, "state");
    cell(tr, "clip-" + id, "clip");
    if (kind === "output") {
      cell(tr, "position-" + id, "tc");
      cell(tr, "left-" + id, "tc");
      cell(tr, "cued-" + id, null);
      cell(tr, "repeat-" + id, null);
    }
    cell(tr, "driver-" + id, null);
    body.appendChild(tr);
  }
  text(document.getElementById("state-" + id), ch.open ? ch.state : "closed");
  text(document.getElementById("clip-" + id), ch.clipId);
  text(document.getElementById("driver-" + id), ch.open ? ch.protocol + " " + ch.port : "");
  if (kind !== "output") return;
  text(document.getElementById("position-" + id), ch.position);
  text(document.getElementById("left-" + id), ch.timeLeft);
  text(document.getElementById("cued-" + id), ch.cuedId);
  text(document.getElementById("repeat-" + id),
       ch.lastRepeat ? new Date(ch.lastRepeat).toLocaleString() + " (" + ch.repeats + " in all)" : "none");
  const img = document.getElementById("thumb-" + ch.number);
  if (ch.thumbnail) {
    img.src = ch.thumbnail + "?t=" + tick;
    img.style.visibility = "visible";
  } else {
    img.removeAttribute("src");
    img.style.visibility = "hidden";
  }
}
async function refresh() {
  tick++;
  try {
    const r = await fetch("/status", {cache: "no-store"});
    const st = await r.json();
    document.getElementById("version").textContent = st.server.version;
    document.getElementById("catalogue").textContent = st.catalogue.clips;
    document.getElementById("clients-vdcp").textContent = st.clients.vdcp;
    document.getElementById("clients-quarn").textContent = st.clients.quarn;
    document.getElementById("local-control").textContent =
        st.localControl === "disabled" ? "disabled by automation" : "enabled";
    document.getElementById("error").textContent = "";
    for (const ch of st.outputs) row(document.getElementById("outputs"), "output", ch);
    for (const ch of st.inputs) row(document.getElementById("inputs"), "input", ch);
  } catch (e) {
    document.getElementById("error").textContent = "server not answering";
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)HTML";
    return page;
}
