// The board page of moxsig serve, compiled in: HTML, CSS and script with no framework and
// nothing fetched from elsewhere, so that it works on a plant network without internet.
#ifndef MOXSIG_SERVE_PAGE_H
#define MOXSIG_SERVE_PAGE_H

namespace moxsig {

// The script finds its elements by these ids and attaches handlers to several of them as it loads,
// so a renamed or removed id can stop it at that line, before it opens the stream. For the same
// reason the script tag stands last in the body. Style and script are separate paths because the
// server's Content-Security-Policy of default-src 'self' blocks inline ones. The parts marked
// hidden wait for the script to show them. Two values are repeated in the script and must change
// together with it: the axis labels with WINDOW_MS, and the pulse field's 1 to 60000 with the
// check before a pulse is sent.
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
  <div id="station">
    <h1><span id="host">&hellip;</span> <span id="type">&hellip;</span></h1>
    <div id="where">region <code id="region">&hellip;</code> &middot; <span id="prefix">&hellip;</span></div>
  </div>
  <div id="status" class="bad">connecting&hellip;</div>
</header>
<div id="banner" role="alert" hidden></div>
<main>
  <section id="board">
    <div id="gridbox"><div id="grid" aria-label="signals"></div></div>
    <p id="legend">Rows: word 0&ndash;4. Columns: bit 0&ndash;63.
      <span class="swatch on"></span> on <span class="swatch"></span> off
      <span class="swatch named"></span> named
      <span class="swatch pulsed"></span> changed and back within 2 s</p>
    <div id="detail">
      <p id="dnone">Click a signal on the grid or a name in the list to see it here and to
        follow it in the timeline.</p>
      <div id="dsome" hidden>
        <div><span id="dvalue" class="pill">off</span> <b id="daddr"></b> <span id="dname"></span></div>
        <div id="ddesc"></div>
        <div id="dlast"></div>
        <div class="actions">
          <button id="dpick" type="button">Add to timeline</button>
          <span id="dwrite" hidden>
            <button id="dswitch" type="button">Switch</button>
            <button id="dpulse" type="button">Pulse</button>
            for <input id="dhold" type="number" min="1" max="60000" step="1" value="500"> ms
          </span>
        </div>
        <p id="dreadonly">This board is read-only: it was started without --allow-set.</p>
      </div>
      <div id="writes" hidden>
        <label>Write token <input id="token" type="password" autocomplete="off"></label>
        <button id="forget" type="button">Forget</button>
        <span class="hint">kept for this browser tab only</span>
      </div>
      <p id="writeresult" role="status"></p>
    </div>
    <h2>Timeline, last 60 s</h2>
    <div id="timeline">
      <p id="tnone">No signal picked: select one and press &ldquo;Add to timeline&rdquo;.</p>
      <div id="tracks"></div>
      <div id="axis" hidden><span></span><span class="ticks"><span>&minus;60 s</span><span>&minus;45 s</span>
        <span>&minus;30 s</span><span>&minus;15 s</span><span>now</span></span><span></span></div>
    </div>
  </section>
  <aside>
    <h2>Named signals</h2>
    <ul id="names"><li class="hint">&hellip;</li></ul>
    <h2>Last changes</h2>
    <ol id="changes"></ol>
    <h2>Region</h2>
    <dl id="region-info">
      <dt>Name</dt><dd id="rname">&ndash;</dd>
      <dt>State</dt><dd id="rstate">&ndash;</dd>
      <dt>Size</dt><dd id="rsize">&ndash;</dd>
      <dt>Data size</dt><dd id="rdata">&ndash;</dd>
      <dt>Streams</dt><dd id="rclients">&ndash;</dd>
    </dl>
    <h2>Data area</h2>
    <pre id="hex">&ndash;</pre>
  </aside>
</main>
<script src="/board.js"></script>
</body>
</html>
)html";

// State reaches the style as classes the script toggles: on, named, pulsed, sel and flash on a
// signal, stale on the body. The .sel rule must follow .pulsed: both set the outline with equal
// weight, so the later one shows. The grid relies on the script's order of elements, a label and
// then 64 cells, filling 65 columns a row. On a phone the label takes a whole row and the cells
// wrap by 16, so bit 37 is in the third row, sixth column. The stale hatching has pointer-events
// none, so signals under it can still be clicked.
const char kBoardCss[] = R"css(
:root { --on: #1db954; --off: #2a2f3a; --bg: #12151c; --fg: #e6e9ef; --dim: #8a93a6;
  --mark: #ffd24a; --name: #8fb0ff; --bad: #c62828; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 15px/1.4 system-ui, sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: center; justify-content: space-between;
  gap: .5em 1.5em; padding: .5em 1em; border-bottom: 1px solid #333a48; }
h1 { font-size: 1.35em; margin: 0; }
#type { color: var(--dim); font-weight: normal; }
#where { color: var(--dim); font-size: .85em; }
h2 { font-size: 1em; margin: .9em 0 .3em; color: var(--dim); }
code { font: .95em monospace; }
#status { font-weight: bold; padding: .2em .7em; border-radius: 1em; }
#status.ok { color: #0b2414; background: var(--on); }
#status.bad { color: #fff; background: var(--bad); }
#banner { background: var(--bad); color: #fff; font-size: 1.15em; font-weight: bold;
  padding: .6em 1em; }
main { display: flex; flex-wrap: wrap; gap: 1em; padding: .8em 1em; }
#board { flex: 3 1 40em; min-width: 0; }
aside { flex: 1 1 17em; min-width: 0; }
aside h2:first-child { margin-top: 0; }
#gridbox { position: relative; }
#grid { display: grid; grid-template-columns: 2.4em repeat(64, 1fr); gap: 2px; }
.bitno, .corner { color: var(--dim); font: 9px/1.6 monospace; text-align: center;
  overflow: hidden; }
.bitno.major { color: var(--fg); }
.word { color: var(--dim); font: 12px monospace; align-self: center; }
.sig { position: relative; aspect-ratio: 3 / 4; background: var(--off); border-radius: 2px;
  min-width: 0; cursor: pointer; }
.sig.on { background: var(--on); }
.sig.named::after { content: ''; position: absolute; top: 2px; left: 2px; width: 4px;
  height: 4px; border-radius: 50%; background: var(--name); }
.sig.pulsed { outline: 2px solid var(--mark); outline-offset: 0; }
.sig.sel { outline: 2px solid #fff; outline-offset: 1px; z-index: 1; }
.sig.flash { animation: flash 1.2s ease-out; }
@keyframes flash { from { box-shadow: 0 0 0 4px var(--mark); } to { box-shadow: 0 0 0 0 transparent; } }
/* Not live: nothing on the screen may look current. */
body.stale #grid, body.stale #tracks, body.stale #names, body.stale #changes,
body.stale #region-info, body.stale #hex { filter: grayscale(1); opacity: .4; }
body.stale #gridbox::after { content: ''; position: absolute; inset: 0; pointer-events: none;
  background: repeating-linear-gradient(135deg, transparent 0 12px, rgba(255,255,255,.07) 12px 24px); }
.swatch { display: inline-block; width: .9em; height: .9em; background: var(--off);
  vertical-align: middle; border-radius: 2px; }
.swatch.on { background: var(--on); }
.swatch.named { background: radial-gradient(circle at 30% 30%, var(--name) 25%, var(--off) 30%); }
.swatch.pulsed { outline: 2px solid var(--mark); outline-offset: -2px; }
#legend, .hint { color: var(--dim); font-size: .85em; }
#legend { margin: .4em 0; }
#detail { border: 1px solid #333a48; border-radius: 4px; padding: .5em .8em; }
#detail p { margin: .2em 0; }
#dnone, #ddesc, #dlast { color: var(--dim); }
.actions { margin-top: .4em; display: flex; flex-wrap: wrap; gap: .4em; align-items: center; }
button, input { font: inherit; }
button { background: #2c3446; color: var(--fg); border: 1px solid #4a5468; border-radius: 3px;
  padding: .15em .7em; cursor: pointer; }
button:hover { background: #3a4560; }
#dhold { width: 6em; }
#writes { margin-top: .5em; color: var(--dim); }
#writeresult { min-height: 1.4em; }
#writeresult.ok { color: var(--on); } #writeresult.bad { color: #ff8a80; }
.pill { display: inline-block; min-width: 2.6em; text-align: center; border-radius: 1em;
  background: var(--off); padding: 0 .5em; font-size: .85em; }
.pill.on { background: var(--on); color: #0b2414; }
.track, #axis { display: grid; grid-template-columns: 12em 1fr 1.8em; gap: .5em;
  align-items: center; }
.track { margin-bottom: 3px; }
.track .tlabel { font: 12px monospace; overflow: hidden; text-overflow: ellipsis;
  white-space: nowrap; }
.track canvas { width: 100%; height: 26px; background: #0c0e13; border-radius: 2px; }
.track button { padding: 0; }
#axis .ticks { display: flex; justify-content: space-between; color: var(--dim);
  font-size: .75em; }
#tnone { color: var(--dim); margin: .2em 0; }
ul#names, #changes { list-style: none; padding: 0; margin: 0; max-height: 14em;
  overflow-y: auto; }
#names li { padding: 1px 3px; cursor: pointer; border-radius: 2px; }
#names li:hover, #names li.sel { background: #222838; }
#names li.pulsed .dot { outline: 2px solid var(--mark); }
#names small { display: block; color: var(--dim); margin-left: 1.4em; }
.dot { display: inline-block; width: .8em; height: .8em; border-radius: 50%;
  background: var(--off); vertical-align: -1px; margin-right: .3em; }
.dot.on { background: var(--on); }
#changes { font: 12px monospace; }
#changes .on { color: var(--on); }
dl { display: grid; grid-template-columns: auto 1fr; gap: .1em 1em; margin: 0; }
dt { color: var(--dim); } dd { margin: 0; overflow-wrap: anywhere; }
#hex { font: 10px/1.3 monospace; overflow-x: auto; margin: 0; max-height: 12em; }
#rname { font: 12px monospace; }
/* Phones: each word as four rows of 16 signals, each with its bit number in it. */
@media (max-width: 700px) {
  #grid { grid-template-columns: repeat(16, 1fr); gap: 3px; }
  .word { grid-column: 1 / -1; }
  .bitno, .corner { display: none; }
  .sig::before { content: attr(data-bit); position: absolute; inset: 0; display: flex;
    align-items: center; justify-content: center; font: 9px monospace; color: var(--dim); }
  .sig.on::before { color: #0b2414; }
  .track, #axis { grid-template-columns: 8em 1fr 1.8em; }
}
/* Control-room screens: larger type. */
@media (min-width: 2000px) { body { font-size: 22px; } .word { font-size: 18px; }
  .bitno, .corner { font-size: 13px; } }
)css";

// Snapshots and changes both pass through apply, which ignores a value already known. Values start
// at -1, so the first snapshot fills the grid without flashes, while one after a reconnect flashes
// what differs. An on at t and an off at t + 40 are 40 ms apart, within PULSE_MS, so the signal is
// marked for 10 s. Trails and gaps hold server time, and clockOffset brings this machine's clock
// to it: on a track 600 px wide, a change 15 s old is drawn at 600 * 45000 / 60000 = 450. Picks
// are read from the address before connect, so their rows exist when the first snapshot arrives.
const char kBoardJs[] = R"js(
'use strict';
const $ = (id) => document.getElementById(id);
const WINDOW_MS = 60000;  // the timeline's span
const PULSE_MS = 2000;    // two changes of a signal this close mark it as having pulsed
const MARK_MS = 10000;    // how long that mark stays
const STALE_MS = 6000;    // the stream sends something every 2 s; silence this long is a loss
const grid = $('grid');
const cells = [], values = [], trail = [], lastFlip = [], marked = new Map();
const picks = new Map();  // the timeline's signals: key -> its row
let names = {}, station = null, allowSet = false, selected = null;
let clockOffset = 0;      // the server's clock minus this one, in ms
let lastHeard = 0;        // Date.now() when the server last said anything
let lastServer = 0;       // the server's time then
let knownSince = 0;       // server time of the first snapshot: the timeline knows nothing before
const gaps = [];          // [from, to] in server time when the page had no stream
let live = false, es = null, confirmWanted = null;

function key(i, b) { return i + ':' + b; }
function label(i, b) {
  const n = names[key(i, b)];
  return key(i, b) + (n ? ' ' + n.name : '');
}
function serverNow() { return Date.now() + clockOffset; }
function clock(ms) { return new Date(ms).toTimeString().substring(0, 8); }
function ago(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  return Math.floor(s / 3600) + ' h ' + Math.floor(s % 3600 / 60) + ' min';
}

{
  const corner = document.createElement('div');
  corner.className = 'corner';
  corner.textContent = 'bit';
  grid.appendChild(corner);
  for (let b = 0; b < 64; b++) {
    const h = document.createElement('div');
    h.className = 'bitno' + (b % 8 === 0 ? ' major' : '');
    h.textContent = b;
    grid.appendChild(h);
  }
  for (let w = 0; w < 5; w++) {
    const l = document.createElement('div');
    l.className = 'word';
    l.textContent = 'w' + w;
    grid.appendChild(l);
    cells.push([]); values.push([]); trail.push([]); lastFlip.push([]);
    for (let b = 0; b < 64; b++) {
      const c = document.createElement('div');
      c.className = 'sig';
      c.id = 's-' + w + '-' + b;
      c.title = key(w, b);
      c.dataset.index = w;
      c.dataset.bit = b;
      grid.appendChild(c);
      cells[w].push(c); values[w].push(-1); trail[w].push([]); lastFlip[w].push(0);
    }
  }
}

// One signal's value as the page knows it; t is the server's time of the change. Only a real
// change (not the monitor's first report of a signal already on) marks or records anything.
function apply(i, b, on, t, changed) {
  on = on ? 1 : 0;
  const was = values[i][b];
  if (was === on) return;
  values[i][b] = on;
  const c = cells[i][b];
  c.classList.toggle('on', !!on);
  const dot = document.querySelector('#n-' + i + '-' + b + ' .dot');
  if (dot) dot.classList.toggle('on', !!on);
  // The last minute and the level before it, for the timeline.
  const h = trail[i][b];
  h.push({ t: t, on: on });
  while (h.length > 1 && h[1].t < t - WINDOW_MS - 5000) h.shift();
  if (h.length > 5000) h.splice(0, h.length - 5000);
  if (!changed || was < 0) return;
  c.classList.remove('flash');
  void c.offsetWidth;  // restarts the animation
  c.classList.add('flash');
  // On and back off (or the reverse) between two screen updates still leaves a mark.
  if (t - lastFlip[i][b] <= PULSE_MS) mark(i, b);
  lastFlip[i][b] = t;
  if (selected && selected.i === i && selected.b === b) showDetail();
}
function mark(i, b) {
  marked.set(key(i, b), Date.now() + MARK_MS);
  cells[i][b].classList.add('pulsed');
  const li = $('n-' + i + '-' + b);
  if (li) li.classList.add('pulsed');
}
function unmarkOld() {
  const now = Date.now();
  for (const [k, until] of marked) {
    if (until > now) continue;
    marked.delete(k);
    const [i, b] = k.split(':');
    cells[i][b].classList.remove('pulsed');
    const li = $('n-' + i + '-' + b);
    if (li) li.classList.remove('pulsed');
  }
}

const list = $('changes');
function listChange(ch) {
  const li = document.createElement('li');
  li.textContent = ch.time.substring(11, 23) + '  ' + label(ch.index, ch.bit) + ' ' +
    (ch.on ? 'on' : 'off');
  if (ch.on) li.className = 'on';
  list.insertBefore(li, list.firstChild);
  while (list.children.length > 50) list.removeChild(list.lastChild);
}

// Live or not: whatever the reason, a board that has not heard from its server lately says so,
// greys out and shows how old its picture is.
const banner = $('banner'), status = $('status');
function heard(now) {
  lastHeard = Date.now();
  if (now) { clockOffset = now - Date.now(); lastServer = now; }
}
function setLive(on) {
  if (on === live) return;
  live = on;
  document.body.dataset.live = on ? '1' : '';
  document.body.classList.toggle('stale', !on);
  if (!on && lastServer) gaps.push([lastServer, 0]);
  if (on && gaps.length && !gaps[gaps.length - 1][1]) gaps[gaps.length - 1][1] = serverNow();
  showStatus();
}
function showStatus() {
  if (live) {
    status.textContent = 'LIVE \u00b7 last update ' + ago(Date.now() - lastHeard) + ' ago';
    status.className = 'ok';
    banner.hidden = true;
    return;
  }
  status.className = 'bad';
  if (!lastHeard) {
    status.textContent = 'NOT LIVE';
    banner.textContent = 'NOT LIVE: cannot reach the board\u2019s server. Trying again\u2026';
  } else {
    const age = ago(Date.now() - lastHeard);
    status.textContent = 'NOT LIVE \u00b7 last update ' + age + ' ago';
    banner.textContent = 'NOT LIVE: no word from the board\u2019s server since ' +
      clock(lastHeard) + ' (' + age + ' ago). The signals below are as they were then, ' +
      'not as they are now. Trying to reconnect\u2026';
  }
  banner.hidden = false;
}

function connect() {
  if (es) es.close();
  es = new EventSource('/api/events');
  es.addEventListener('snapshot', (e) => {
    const s = JSON.parse(e.data);
    heard(s.now);
    if (!knownSince) knownSince = s.now;
    // After a gap, what changed meanwhile flashes: the page missed when.
    for (let w = 0; w < 5; w++)
      for (let b = 0; b < 64; b++) apply(w, b, s.signals[w][b], s.now, true);
    list.textContent = '';
    for (const ch of s.recent || []) listChange(ch);
    setLive(true);
    loadStation();
  });
  es.addEventListener('change', (e) => {
    const ch = JSON.parse(e.data);
    heard(0);
    lastServer = Math.max(lastServer, ch.t);
    apply(ch.index, ch.bit, ch.on, ch.t, true);
    listChange(ch);
    confirmSeen(ch);
    setLive(true);
  });
  es.addEventListener('alive', (e) => { heard(JSON.parse(e.data).now); setLive(true); });
  es.onerror = () => {
    setLive(false);
    // A refused stream is not retried by the browser; a dropped one is.
    if (es.readyState === EventSource.CLOSED) setTimeout(connect, 3000);
  };
}

setInterval(() => {
  // A stream that went silent (a frozen server, a pulled cable) is lost too: start over.
  if (live && Date.now() - lastHeard > STALE_MS) { setLive(false); connect(); }
  showStatus();
  unmarkOld();
}, 250);

// The station: which host, which name prefix, which names.
async function loadStation() {
  let s;
  try {
    s = await (await fetch('/api/station', { cache: 'no-store' })).json();
  } catch (err) {
    return;
  }
  station = s;
  $('host').textContent = s.host || 'this host';
  $('type').textContent = s.type + ' signals';
  $('region').textContent = s.region;
  $('rname').textContent = s.region;
  $('prefix').textContent = s.prefix ? 'name prefix ' + s.prefix : 'no name prefix';
  document.title = (s.host ? s.host + ' ' : '') + s.type + (s.prefix ? ' (' + s.prefix + ')' : '') +
    ' \u2013 moxsig board';
  names = {};
  for (const n of s.signals) names[key(n.index, n.bit)] = n;
  for (let w = 0; w < 5; w++)
    for (let b = 0; b < 64; b++) {
      const n = names[key(w, b)];
      cells[w][b].classList.toggle('named', !!n);
      cells[w][b].title = key(w, b) + (n ? ' ' + n.name + (n.description ? ': ' + n.description : '') : '');
    }
  const ul = $('names');
  ul.textContent = '';
  if (!s.signals.length) {
    const li = document.createElement('li');
    li.className = 'hint';
    li.textContent = 'No signal map: start moxsig serve with --signals FILE to name the signals.';
    ul.appendChild(li);
  }
  for (const n of s.signals) {
    const li = document.createElement('li');
    li.id = 'n-' + n.index + '-' + n.bit;
    li.dataset.index = n.index;
    li.dataset.bit = n.bit;
    const dot = document.createElement('span');
    dot.className = 'dot' + (values[n.index][n.bit] === 1 ? ' on' : '');
    const addr = document.createElement('code');
    addr.textContent = key(n.index, n.bit) + ' ';
    const name = document.createElement('b');
    name.textContent = n.name;
    li.append(dot, addr, name);
    if (n.description) {
      const d = document.createElement('small');
      d.textContent = n.description;
      li.appendChild(d);
    }
    if (marked.has(key(n.index, n.bit))) li.classList.add('pulsed');
    ul.appendChild(li);
  }
  if (s.allow_set !== allowSet) {
    allowSet = s.allow_set;
    $('writes').hidden = !allowSet;
    $('dnone').textContent = 'Click a signal on the grid or a name in the list to see it here, ' +
      'to follow it in the timeline' + (allowSet ? ' and to switch or pulse it.' : '.');
  }
  showDetail();
  drawTracks();
}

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
    $('rstate').textContent = r.state;
    $('rsize').textContent = r.size + ' bytes';
    $('rdata').textContent = r.data_size + ' bytes';
    $('rclients').textContent = r.clients + ' of ' + r.max_clients;
    $('hex').textContent = hexView(r.data_hex);
    setTimeout(refreshRegion, Math.max(1000, r.period));
  } catch (err) {
    setTimeout(refreshRegion, 2000);
  }
}

// The selected signal: what it is, and what may be done with it.
function select(i, b) {
  if (selected) {
    cells[selected.i][selected.b].classList.remove('sel');
    const old = $('n-' + selected.i + '-' + selected.b);
    if (old) old.classList.remove('sel');
  }
  selected = { i: i, b: b };
  cells[i][b].classList.add('sel');
  const li = $('n-' + i + '-' + b);
  if (li) li.classList.add('sel');
  $('writeresult').textContent = '';
  showDetail();
}
function showDetail() {
  if (!selected) return;
  const { i, b } = selected;
  const n = names[key(i, b)];
  const on = values[i][b] === 1;
  $('dnone').hidden = true;
  $('dsome').hidden = false;
  $('daddr').textContent = key(i, b);
  $('dname').textContent = n ? n.name : '(no name in the signal map)';
  $('ddesc').textContent = n && n.description ? n.description : '';
  $('dvalue').textContent = on ? 'on' : 'off';
  $('dvalue').className = 'pill' + (on ? ' on' : '');
  const flip = lastFlip[i][b];
  $('dlast').textContent = flip ? 'last change at ' + clock(flip - clockOffset) : 'no change seen yet';
  $('dpick').textContent = picks.has(key(i, b)) ? 'Remove from timeline' : 'Add to timeline';
  $('dwrite').hidden = !allowSet;
  $('dreadonly').hidden = allowSet;
  $('dswitch').textContent = 'Switch ' + (on ? 'off' : 'on');
  $('dpulse').textContent = 'Pulse ' + (on ? 'off' : 'on');
}
grid.addEventListener('click', (e) => {
  const c = e.target;
  if (c.classList.contains('sig')) select(+c.dataset.index, +c.dataset.bit);
});
$('names').addEventListener('click', (e) => {
  const li = e.target.closest('li');
  if (li && li.dataset.index !== undefined) select(+li.dataset.index, +li.dataset.bit);
});

// Writes: the token stays for this tab's session only, every answer is said in words.
const tokenBox = $('token');
try { tokenBox.value = sessionStorage.getItem('moxsig.token') || ''; } catch (err) {}
tokenBox.addEventListener('input', () => {
  try {
    if (tokenBox.value) sessionStorage.setItem('moxsig.token', tokenBox.value);
    else sessionStorage.removeItem('moxsig.token');
  } catch (err) {}
});
$('forget').addEventListener('click', () => {
  tokenBox.value = '';
  try { sessionStorage.removeItem('moxsig.token'); } catch (err) {}
});
function say(kind, text) {
  const r = $('writeresult');
  r.className = kind;
  r.textContent = text;
}
function refusal(status, detail) {
  const nothing = ' Nothing was written.';
  switch (status) {
    case 401: return 'The token was not accepted.' + nothing +
      ' Enter the write token that moxsig serve printed when it started (or the one in its --token-file).';
    case 403: return 'This board is read-only: it was started without --allow-set.' + nothing;
    case 429: return 'Too many pulses are still running.' + nothing + ' Try again once they have ended.';
    case 400: return 'The board did not take the request (' + detail + ').' + nothing;
    case 413: return 'The request was too large.' + nothing;
    case 500: return 'The region refused the write; has the application that holds it gone?';
  }
  return 'The board\u2019s server refused the write' + (detail ? ' (' + detail + ')' : '') + '.' + nothing;
}
async function write(path, body, what) {
  const token = tokenBox.value.trim();
  if (!token) {
    say('bad', 'Enter the write token first: moxsig serve printed it when it started ' +
      '(or it is in its --token-file). Nothing was written.');
    return;
  }
  say('', 'Sending\u2026');
  // The stream may report the change before the answer comes.
  const wanted = confirmWanted = { i: body.index, b: body.bit, on: body.on, seen: '', done: false };
  let res;
  try {
    res = await fetch(path, { method: 'POST', body: JSON.stringify(body),
      headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer ' + token } });
  } catch (err) {
    say('bad', 'The board\u2019s server does not answer. Nothing was written.');
    return;
  }
  if (res.ok) {
    say('ok', 'Done at ' + clock(Date.now()) + ': ' + what + '.');
    wanted.done = true;
    if (wanted.seen) sawIt(wanted);
    return;
  }
  if (confirmWanted === wanted) confirmWanted = null;
  let detail = '';
  try { detail = (await res.json()).error || ''; } catch (err) {}
  say('bad', refusal(res.status, detail));
}
// The monitor's report of the written value is the confirmation that the region has it.
function confirmSeen(ch) {
  const w = confirmWanted;
  if (!w || w.seen || w.i !== ch.index || w.b !== ch.bit || w.on !== ch.on) return;
  w.seen = ch.time.substring(11, 23);
  if (w.done) sawIt(w);
}
function sawIt(w) {
  if (confirmWanted !== w) return;
  confirmWanted = null;
  $('writeresult').textContent += ' The board saw it at ' + w.seen + '.';
}
$('dswitch').addEventListener('click', () => {
  if (!selected) return;
  const { i, b } = selected;
  const on = values[i][b] !== 1;
  write('/api/set', { index: i, bit: b, on: on }, label(i, b) + ' switched ' + (on ? 'on' : 'off'));
});
$('dpulse').addEventListener('click', () => {
  if (!selected) return;
  const { i, b } = selected;
  const hold = Number($('dhold').value);
  if (!Number.isInteger(hold) || hold < 1 || hold > 60000) {
    say('bad', 'A pulse lasts 1 to 60000 ms. Nothing was written.');
    return;
  }
  const on = values[i][b] !== 1;
  write('/api/pulse', { index: i, bit: b, on: on, delay: 0, hold: hold },
    label(i, b) + ' pulsed ' + (on ? 'on' : 'off') + ' for ' + hold + ' ms');
});

// The timeline: the picked signals over the last minute, drawn from the changes the stream
// carried, so that a pulse of a few milliseconds is a visible spike. The picks live in the
// address (#pick=1:0,2:7), so a bookmark keeps them.
function savePicks() {
  const keys = [...picks.keys()].join(',');
  history.replaceState(null, '', keys ? '#pick=' + keys : location.pathname);
}
function pick(i, b, on) {
  const k = key(i, b);
  if (on === picks.has(k)) return;
  if (!on) {
    picks.get(k).remove();
    picks.delete(k);
  } else {
    const row = document.createElement('div');
    row.className = 'track';
    row.id = 'track-' + i + '-' + b;
    const l = document.createElement('span');
    l.className = 'tlabel';
    const cv = document.createElement('canvas');
    const x = document.createElement('button');
    x.type = 'button';
    x.textContent = '\u00d7';
    x.title = 'Remove from the timeline';
    x.addEventListener('click', () => pick(i, b, false));
    row.append(l, cv, x);
    $('tracks').appendChild(row);
    picks.set(k, row);
  }
  $('tnone').hidden = picks.size > 0;
  $('axis').hidden = picks.size === 0;
  savePicks();
  showDetail();
  drawTracks();
}
$('dpick').addEventListener('click', () => {
  if (selected) pick(selected.i, selected.b, !picks.has(key(selected.i, selected.b)));
});

let hatch = null;
function drawTracks() {
  if (!picks.size) return;
  const now = serverNow(), from = now - WINDOW_MS;
  while (gaps.length && gaps[0][1] && gaps[0][1] < from) gaps.shift();
  for (const [k, row] of picks) {
    const [i, b] = k.split(':').map(Number);
    const n = names[k];
    row.firstChild.textContent = label(i, b);
    row.firstChild.title = n && n.description ? n.description : label(i, b);
    const cv = row.children[1];
    const dpr = window.devicePixelRatio || 1;
    const w = cv.clientWidth, h = cv.clientHeight;
    if (!w || !h) continue;
    if (cv.width !== Math.round(w * dpr)) { cv.width = Math.round(w * dpr); cv.height = Math.round(h * dpr); }
    const g = cv.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    const x = (t) => w * (t - from) / WINDOW_MS;
    g.fillStyle = '#222733';
    for (let s = 15; s < 60; s += 15) g.fillRect(Math.round(x(now - s * 1000)), 0, 1, h);
    const hi = 4, lo = h - 4;
    const hs = trail[i][b];
    // Each level from its change to the next; an "on" shorter than 2 px is drawn 2 px wide.
    g.fillStyle = 'rgba(29,185,84,0.45)';
    g.strokeStyle = '#1db954';
    g.lineWidth = 1.5;
    g.beginPath();
    let started = false;
    for (let e = 0; e < hs.length; e++) {
      const end = e + 1 < hs.length ? hs[e + 1].t : (live ? now : lastServer);
      if (end < from) continue;
      const x0 = x(Math.max(hs[e].t, from));
      let x1 = x(Math.min(end, now));
      const y = hs[e].on ? hi : lo;
      if (hs[e].on) {
        if (x1 - x0 < 2) x1 = x0 + 2;
        g.fillRect(x0, hi, x1 - x0, lo - hi);
      }
      if (!started) { g.moveTo(x0, y); started = true; } else g.lineTo(x0, y);
      g.lineTo(x1, y);
    }
    g.stroke();
    // Where the page knows nothing: before it started, and while it had no stream.
    if (!hatch) {
      const p = document.createElement('canvas');
      p.width = p.height = 8;
      const pg = p.getContext('2d');
      pg.strokeStyle = 'rgba(160,160,160,0.5)';
      pg.beginPath(); pg.moveTo(0, 8); pg.lineTo(8, 0); pg.stroke();
      hatch = g.createPattern(p, 'repeat');
    }
    g.fillStyle = hatch;
    const unknown = [[from, knownSince || now]].concat(gaps.map((gp) => [gp[0], gp[1] || now]));
    for (const [a, z] of unknown) if (z > from) g.fillRect(x(Math.max(a, from)), 0, x(z) - x(Math.max(a, from)), h);
  }
}
setInterval(() => { if (!document.hidden) drawTracks(); }, 250);

for (const m of (location.hash.match(/pick=([0-9:,]+)/) || ['', ''])[1].split(',')) {
  const p = m.match(/^([0-4]):([0-9]{1,2})$/);
  if (p && +p[2] < 64) pick(+p[1], +p[2], true);
}
connect();
loadStation();
refreshRegion();
)js";

}  // namespace moxsig

#endif
