// The board page of moxsig serve, compiled in: HTML, CSS and script with no framework and
// nothing fetched from elsewhere, so that it works on a plant network without internet.
#ifndef MOXSIG_SERVE_PAGE_H
#define MOXSIG_SERVE_PAGE_H

namespace moxsig {

const char kBoardHtml[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>moxsig board</title>
<link rel="stylesheet" href="/board.css">
</head>
<body>
<header>
  <h1>moxsig board <span id="type">&hellip;</span></h1>
  <div id="status" class="bad">connecting&hellip;</div>
</header>
<main>
  <section id="board">
    <div id="grid" aria-label="signals"></div>
    <p id="legend">Rows: word 0&ndash;4. Columns: bit 0&ndash;63. <span class="swatch on"></span> on
      <span class="swatch"></span> off<span id="writehint" hidden>. Click a signal to switch it.</span></p>
    <div id="writes" hidden>
      <label>Write token <input id="token" type="password" autocomplete="off"></label>
      <span id="writeresult"></span>
    </div>
  </section>
  <aside>
    <h2>Region</h2>
    <dl id="region">
      <dt>Name</dt><dd id="rname">&ndash;</dd>
      <dt>State</dt><dd id="rstate">&ndash;</dd>
      <dt>Size</dt><dd id="rsize">&ndash;</dd>
      <dt>Data size</dt><dd id="rdata">&ndash;</dd>
      <dt>Streams</dt><dd id="rclients">&ndash;</dd>
    </dl>
    <h2>Last changes</h2>
    <ol id="changes"></ol>
    <h2>Data area</h2>
    <pre id="hex">&ndash;</pre>
  </aside>
</main>
<script src="/board.js"></script>
</body>
</html>
)html";

const char kBoardCss[] = R"css(
:root { --on: #1db954; --off: #2a2f3a; --bg: #12151c; --fg: #e6e9ef; --dim: #8a93a6; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 15px/1.4 system-ui, sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: .5em 1.5em;
  padding: .6em 1em; border-bottom: 1px solid #333a48; }
h1 { font-size: 1.3em; margin: 0; }
h2 { font-size: 1em; margin: 1em 0 .3em; color: var(--dim); }
#status.ok { color: var(--on); } #status.bad { color: #f0a020; }
main { display: flex; flex-wrap: wrap; gap: 1em; padding: 1em; }
#board { flex: 3 1 40em; min-width: 0; }
aside { flex: 1 1 18em; min-width: 0; }
#grid { display: grid; grid-template-columns: 2.2em repeat(64, 1fr); gap: 2px; }
.word { color: var(--dim); font: 12px monospace; align-self: center; }
.sig { aspect-ratio: 1; background: var(--off); border-radius: 2px; min-width: 0; }
.sig.on { background: var(--on); }
.sig.flash { animation: flash 1.2s ease-out; }
@keyframes flash { from { box-shadow: 0 0 0 3px #ffd24a; } to { box-shadow: 0 0 0 0 transparent; } }
.writable .sig { cursor: pointer; }
.swatch { display: inline-block; width: .9em; height: .9em; background: var(--off);
  vertical-align: middle; } .swatch.on { background: var(--on); }
#legend, #writes { color: var(--dim); font-size: .9em; }
dl { display: grid; grid-template-columns: auto 1fr; gap: .2em 1em; margin: 0; }
dt { color: var(--dim); } dd { margin: 0; }
#changes { list-style: none; padding: 0; margin: 0; max-height: 16em; overflow-y: auto;
  font: 13px monospace; }
#changes .on { color: var(--on); }
#hex { font: 12px/1.3 monospace; overflow-x: auto; margin: 0; }
/* Phones: each word as four rows of 16 signals. */
@media (max-width: 700px) {
  #grid { grid-template-columns: repeat(16, 1fr); gap: 3px; }
  .word { grid-column: 1 / -1; }
}
/* Control-room screens: larger type. */
@media (min-width: 2000px) { body { font-size: 22px; } .word { font-size: 18px; } }
)css";

const char kBoardJs[] = R"js(
'use strict';
const cells = [];
const grid = document.getElementById('grid');
for (let w = 0; w < 5; w++) {
  const label = document.createElement('div');
  label.className = 'word';
  label.textContent = 'w' + w;
  grid.appendChild(label);
  cells.push([]);
  for (let b = 0; b < 64; b++) {
    const c = document.createElement('div');
    c.className = 'sig';
    c.id = 's-' + w + '-' + b;
    c.title = w + ':' + b;
    c.dataset.index = w;
    c.dataset.bit = b;
    grid.appendChild(c);
    cells[w].push(c);
  }
}

function show(index, bit, on, flash) {
  const c = cells[index] && cells[index][bit];
  if (!c) return;
  c.classList.toggle('on', !!on);
  if (flash) {
    c.dataset.at = Date.now();
    c.classList.remove('flash');
    void c.offsetWidth;  // restarts the animation
    c.classList.add('flash');
  }
}

const list = document.getElementById('changes');
function listChange(ch) {
  const li = document.createElement('li');
  li.textContent = ch.time.substring(11, 23) + '  ' + ch.index + ':' + ch.bit + ' ' +
    (ch.on ? 'on' : 'off');
  if (ch.on) li.className = 'on';
  list.insertBefore(li, list.firstChild);
  while (list.children.length > 50) list.removeChild(list.lastChild);
}

const status = document.getElementById('status');
function connect() {
  const es = new EventSource('/api/events');
  es.addEventListener('snapshot', (e) => {
    const s = JSON.parse(e.data);
    document.getElementById('type').textContent = s.type;
    for (let w = 0; w < 5; w++)
      for (let b = 0; b < 64; b++) show(w, b, s.signals[w][b], false);
    list.textContent = '';
    for (const ch of s.recent || []) listChange(ch);
    status.textContent = 'live';
    status.className = 'ok';
    document.body.dataset.live = '1';
  });
  es.addEventListener('change', (e) => {
    const ch = JSON.parse(e.data);
    show(ch.index, ch.bit, ch.on, true);
    listChange(ch);
  });
  es.onerror = () => {
    status.textContent = 'reconnecting\u2026';
    status.className = 'bad';
    document.body.dataset.live = '';
  };
}
connect();

let allowSet = false;
function hexView(hex) {
  const lines = [];
  for (let i = 0; i < hex.length; i += 32) {
    const off = (i / 2).toString(16).padStart(4, '0');
    const bytes = hex.substring(i, i + 32).match(/../g).join(' ');
    lines.push(off + '  ' + bytes);
  }
  return lines.join('\n') || '(no data area)';
}
async function refreshRegion() {
  try {
    const r = await (await fetch('/api/region', { cache: 'no-store' })).json();
    document.getElementById('rname').textContent = r.region;
    document.getElementById('rstate').textContent = r.state;
    document.getElementById('rsize').textContent = r.size + ' bytes';
    document.getElementById('rdata').textContent = r.data_size + ' bytes';
    document.getElementById('rclients').textContent = r.clients + ' of ' + r.max_clients;
    document.getElementById('hex').textContent = hexView(r.data_hex);
    if (r.allow_set && !allowSet) {
      allowSet = true;
      document.getElementById('writes').hidden = false;
      document.getElementById('writehint').hidden = false;
      grid.classList.add('writable');
    }
    setTimeout(refreshRegion, Math.max(1000, r.period));
  } catch (err) {
    setTimeout(refreshRegion, 2000);
  }
}
refreshRegion();

grid.addEventListener('click', async (e) => {
  const c = e.target;
  if (!allowSet || !c.classList.contains('sig')) return;
  const result = document.getElementById('writeresult');
  const body = JSON.stringify({ index: +c.dataset.index, bit: +c.dataset.bit,
    on: !c.classList.contains('on') });
  const res = await fetch('/api/set', { method: 'POST', body: body,
    headers: { 'Content-Type': 'application/json',
      'Authorization': 'Bearer ' + document.getElementById('token').value } });
  result.textContent = res.ok ? '' : (await res.json()).error;
});
)js";

}  // namespace moxsig

#endif
