// The IDE's package panel. One websocket to the master's /ide endpoint, with the token of this
// page's own address; every change goes to the master as an IDE message, and the page shows what
// the master sends back (it changes nothing on its own). What the master sends is shown as it is,
// whatever its type: a value the page cannot use as a name, version or list is written out.
"use strict";

const $ = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get("token") ?? "";
const address = `ws://${location.host}/ide?token=${encodeURIComponent(token)}`;

const state = {
  workbook: null,       // the workbook shown
  views: new Map(),     // workbook id -> {packages, errors, paths, deps, record, failed}, as the master last sent them
  alls: new Map(),      // workbook id -> {index} while its whole set installs (index: the row being installed)
  singles: new Map(),   // workbook id -> {name, index, key} while this page installs one of its packages
  failures: new Map(),  // workbook id -> Map(installKey -> why its last single install failed)
  editing: null,        // {entry, index} the dialog changes; null when it adds one
  dragged: null,        // index of the row being dragged
  refocus: null,        // index of the row whose Remove button had the focus, until the list comes back
  savingPaths: null,    // the workbook whose paths were just saved, until the master answers
};
const answers = new Map();  // request_id -> the function waiting for the answer
let requests = 0;
let socket = null;
let attempts = 0;           // failed reconnections in a row
let reconnected = false;
const TRIES = 4;            // failed reconnections after which the page says the master is not here

// ---- values as the master sent them

const LIMIT = 200;

function cut(text, limit = LIMIT) {
  return text.length > limit ? `${text.slice(0, limit)}… (+${(text.length - limit).toLocaleString("en")} characters)` : text;
}

function shown(value) {
  if (typeof value === "string") return value;
  return JSON.stringify(value) ?? String(value);
}

const isEntry = (entry) => entry !== null && typeof entry === "object" && !Array.isArray(entry);
const isNames = (list) => Array.isArray(list) && list.every((item) => typeof item === "string");

// pip's name[extra,...]==version, or null for an entry that has none ("extras": 5, say)
function requirement(entry) {
  if (!isEntry(entry) || typeof entry.name !== "string" || !entry.name) return null;
  const extras = entry.extras ?? [];
  if (!isNames(extras) || !(entry.version == null || typeof entry.version === "string")) return null;
  return `${entry.name}${extras.length ? `[${extras.join(",")}]` : ""}${entry.version ? `==${entry.version}` : ""}`;
}

// the key of an entry in package_errors: its name, or (no text) its JSON, as the master keys it
function errorKey(entry) {
  const name = isEntry(entry) ? entry.name : undefined;
  return typeof name === "string" ? name : JSON.stringify(name ?? entry);
}

// what an entry asks to install (its status aside): the failure of one row of a name listed twice
// is not the other's
function installKey(entry) {
  return isEntry(entry) ? JSON.stringify([entry.name, entry.version ?? null, entry.extras ?? null])
    : JSON.stringify(entry) ?? String(entry);
}

// Whether the handlers can walk the list: they read every entry's "name" (a stored list may hold 7 or null)
const walkable = (packages) => packages.every((entry) => isEntry(entry) && Object.hasOwn(entry, "name"));
const named = (entry) => isEntry(entry) && typeof entry.name === "string";

// pip compares names this way: demo_Greeter and demo-greeter are one project
const canonical = (name) => String(name).toLowerCase().replace(/[-_.]+/g, "-");

// ---- the connection, and reconnecting with back-off

function send(message) {
  if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function ask(type, fields) {
  const request_id = `r${++requests}`;
  return new Promise((resolve) => {
    answers.set(request_id, resolve);
    send({type, ...fields, request_id});
  });
}

function connect() {
  socket = new WebSocket(address);
  socket.addEventListener("open", () => {
    attempts = 0;
    connection("connected", "ok");
    buttons();
  });
  socket.addEventListener("message", (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      log("error", `The master sent a message that is not JSON (${String(event.data).length.toLocaleString("en")} `
                   + `characters): ${cut(String(event.data))}`);
      return notice("The master sent a message this page cannot read (it is not JSON), so the page left it out; "
                    + "the log below shows its start.");
    }
    if (isEntry(message) && Object.hasOwn(on, message.type)) on[message.type](message);
  });
  socket.addEventListener("close", closed);
}

async function closed() {
  reconnected = true;
  state.alls.clear();
  state.singles.clear();
  for (const [, resolve] of answers) resolve({error: "the connection to the master was lost"});
  answers.clear();
  render(false);
  // Is the master there? A new master has a new token: this address is then of no use any more.
  let status = 0;
  try {
    status = (await fetch(location.href, {cache: "no-store"})).status;
  } catch {
    // not reachable: the master is stopped, or restarting
  }
  if (status === 401) {
    connection("The master was restarted with a new token: open the address it printed", "bad");
    return;
  }
  const delay = Math.min(15, 2 ** attempts++);
  // a master served again elsewhere (on another port) is not coming back here: say so, and keep trying
  if (attempts > TRIES) connection("The master is not at this address: start it again (./run demo --serve) "
                                   + "and open the address it prints", "bad");
  else connection(`disconnected: reconnecting in ${delay} s…`, "bad");
  setTimeout(connect, delay * 1000);
}

function connection(text, kind) {
  $("connection").textContent = text;
  $("connection").className = `pill ${kind}`;
}

function notice(text, kind = "bad") {
  $("notice-text").textContent = text;
  $("notice").className = `notice ${kind}`;
  $("notice").hidden = false;
}

// ---- what the master sends

function view(workbook) {
  if (!state.views.has(workbook)) {
    state.views.set(workbook, {packages: [], errors: {}, paths: [], deps: [], record: [], failed: []});
  }
  return state.views.get(workbook);
}

const on = {
  workbooks({workbook_ids}) {
    const ids = isNames(workbook_ids) ? workbook_ids : [];
    $("workbook").replaceChildren(...ids.map((id) => new Option(cut(id, 60), id)));
    if (ids.includes(state.workbook)) {
      $("workbook").value = state.workbook;
      if (reconnected) choose(state.workbook);
    } else {
      choose(ids[0] ?? null);
    }
    reconnected = false;
  },
  workbook_packages_update(m) {
    const v = view(m.workbook_id);
    if ("packages" in m) v.packages = Array.isArray(m.packages) ? m.packages : [];
    if ("package_errors" in m) v.errors = isEntry(m.package_errors) ? m.package_errors : {};
    const full = "python_paths" in m;
    if (full) v.paths = Array.isArray(m.python_paths) ? m.python_paths : [];
    if (full && state.savingPaths === m.workbook_id) {
      state.savingPaths = null;
      pathsStatus(`Saved: ${v.paths.length} path${v.paths.length === 1 ? "" : "s"}`, "ok");
    }
    if (m.workbook_id === state.workbook) render(full);
  },
  resolved_deps_response(m) {
    view(m.workbook_id).deps = Array.isArray(m.deps) ? m.deps : [];
    if (m.workbook_id === state.workbook) render(false);
  },
  install_record(m) {
    const v = view(m.workbook_id);
    v.record = Array.isArray(m.packages) ? m.packages : [];
    v.failed = Array.isArray(m.failed) ? m.failed : [];
    if (Array.isArray(m.resolved_deps)) v.deps = m.resolved_deps;
    if (m.workbook_id === state.workbook) render(false);
  },
  // the master's workbook install: started, each entry in turn, ended with its outcome
  workbook_install(m) {
    const workbook = m.workbook_id;
    if (m.state === "started") {
      state.alls.set(workbook, {index: null});
      log("info", `Installing every package of ${shown(workbook)}`);
    } else if (m.state === "installing") {
      state.alls.set(workbook, {index: m.index});
    } else if (m.state === "ended") {
      state.alls.delete(workbook);
      state.failures.delete(workbook);  // "failed" now says which entries failed
      view(workbook).failed = Array.isArray(m.failed) ? m.failed : [];
      const errors = isEntry(m.errors) ? Object.entries(m.errors) : [];
      const text = m.error ? `Install all failed: ${shown(m.error)}`
        : errors.length ? `Install all: ${m.installed} installed, ${errors.length} failed: `
          + errors.map(([name, why]) => `${cut(name, 60)}: ${cut(shown(why))}`).join("; ")
        : `Install all: ${m.installed} package${m.installed === 1 ? "" : "s"} installed`;
      log(m.outcome === "installed" ? "success" : "error", text);
      if (workbook === state.workbook) notice(text, m.outcome === "installed" ? "ok" : "bad");
      send({type: "get_resolved_deps", workbook_id: workbook});
    }
    if (workbook === state.workbook) render(false);
  },
  pip_output(m) {
    log(m.output_type, shown(m.content));
    const job = state.singles.get(m.workbook_id);
    if (job && !state.alls.has(m.workbook_id) && (m.output_type === "success" || m.output_type === "error")) {
      // the IDE records the outcome of a single install
      const failed = failuresOf(m.workbook_id);
      if (m.output_type === "error") failed.set(job.key, shown(m.content));
      else failed.delete(job.key);
      state.singles.delete(m.workbook_id);
      send({type: "update_package_status", workbook_id: m.workbook_id, package_name: job.name,
            status: m.output_type === "success" ? "installed" : "error"});
      if (m.workbook_id === state.workbook) render(false);
    }
  },
  request_failed(m) {
    const what = m.request == null ? `The master could not read a message from this page: ${cut(shown(m.error), 500)}`
      : `${shown(m.request)} failed: ${cut(shown(m.error), 500)}`;
    log("error", what);
    notice(what);
    if (m.request === "install_workbook_packages") state.alls.delete(m.workbook_id);
    if (m.request === "package_install_request") state.singles.delete(m.workbook_id);
    if (m.request === "update_python_paths") {
      state.savingPaths = null;
      pathsStatus(`Not saved: ${cut(shown(m.error))}`, "bad");
    }
    if (String(m.request).endsWith("_entry") && m.workbook_id === state.workbook) choose(state.workbook);
    if (m.request_id !== undefined) answer(m);
    render(false);
  },
};
function answer(m) {
  answers.get(m.request_id)?.(m);
  answers.delete(m.request_id);
}
for (const type of ["get_package_versions_response", "get_package_extras_response", "get_package_info_response",
                    "get_package_names_response"]) {
  on[type] = answer;
}

function failuresOf(workbook) {
  if (!state.failures.has(workbook)) state.failures.set(workbook, new Map());
  return state.failures.get(workbook);
}

// ---- showing a workbook

function choose(workbook) {
  state.workbook = workbook;
  if (workbook !== null) {
    $("workbook").value = workbook;
    for (const type of ["get_workbook_packages", "get_resolved_deps", "get_install_record"]) {
      send({type, workbook_id: workbook});
    }
  }
  render(true);
}

function render(withPaths) {
  const v = view(state.workbook);
  const focused = document.activeElement?.dataset?.focus;
  const counts = new Map();
  for (const entry of v.packages) counts.set(errorKey(entry), (counts.get(errorKey(entry)) ?? 0) + 1);
  const seen = new Map();
  const body = $("packages").tBodies[0];
  body.replaceChildren(...v.packages.map((entry, index) => {
    const key = errorKey(entry);
    seen.set(key, (seen.get(key) ?? 0) + 1);
    return row(entry, index, v, counts.get(key) > 1, seen.get(key));
  }));
  $("empty").hidden = v.packages.length > 0;
  $("deps").replaceChildren(...v.deps.map((dep) => el("li", {}, cut(shown(dep)))));
  $("no-deps").hidden = v.deps.length > 0;
  if (withPaths && document.activeElement !== $("paths")) $("paths").value = v.paths.map(shown).join("\n");
  buttons();
  if (state.refocus !== null) {
    const rows = body.rows;
    const target = rows[state.refocus] ?? rows[state.refocus - 1];
    state.refocus = null;
    (target?.querySelector("button.remove") ?? $("add")).focus();
  } else if (focused) {
    refocus(focused);
  }
}

// After a re-render, the focus goes back to the same button of the same package; a move button
// that is disabled now (the row reached the top or the end) hands it to the other one.
function refocus(key) {
  const [act, rest] = [key.slice(0, key.indexOf(":")), key.slice(key.indexOf(":") + 1)];
  const other = {up: "down", down: "up"}[act];
  const keys = other ? [key, `${other}:${rest}`] : [key];
  const button = keys.map((k) => document.querySelector(`[data-focus="${CSS.escape(k)}"]`))
    .find((b) => b && !b.disabled);
  button?.focus();
}

function el(tag, props = {}, ...children) {
  const {dataset = {}, ...rest} = props;
  const node = Object.assign(document.createElement(tag), rest);
  Object.assign(node.dataset, dataset);
  node.append(...children);
  return node;
}

// The reason an entry's last install failed: only on the entry that failed (package_errors is keyed by
// name, and the name may be listed twice), and only while it applies: an entry installed since, or
// changed (its status is no longer "error"), or a restore clears it.
function rowError(entry, v) {
  if (isEntry(entry) && entry.status !== "error") return null;
  const key = installKey(entry);
  const single = state.failures.get(state.workbook)?.get(key);
  if (single !== undefined) return single;
  const failed = v.failed.find((f) => isEntry(f) && installKey(f.entry) === key);
  return failed ? shown(failed.error) : null;
}

function row(entry, index, v, duplicated, occurrence) {
  const name = isEntry(entry) ? shown(entry.name) : shown(entry);
  const status = isEntry(entry) ? shown(entry.status ?? "") : "";
  // extras that are no list of names are written as JSON: "abc" is no extra named abc
  const extras = !isEntry(entry) ? "" : isNames(entry.extras ?? []) ? (entry.extras ?? []).join(", ")
    : JSON.stringify(entry.extras) ?? String(entry.extras);
  const error = rowError(entry, v);
  const locked = state.alls.has(state.workbook);  // the set installs: the list waits (see buttons())
  const busy = locked || state.singles.has(state.workbook);
  const installing = state.alls.get(state.workbook)?.index === index || state.singles.get(state.workbook)?.index === index;
  const focusName = `${name}${occurrence > 1 ? `#${occurrence}` : ""}`;
  const label = cut(name, 60);
  const action = (act, text, title, disabled = false) => el("button", {
    type: "button", textContent: text, ariaLabel: title, title, disabled,
    className: `small ${act}`, dataset: {act, index, focus: `${act}:${focusName}`},
  });
  const installable = requirement(entry) !== null;
  return el("tr", {draggable: !locked, className: installing ? "installing" : "", dataset: {index}},
    el("td", {className: "grip", title: "Drag to reorder", ariaHidden: "true"}, "⠿"),
    el("td", {className: "name", title: cut(name, 1000)}, cut(name),
      duplicated ? el("span", {className: "tag", title: "This name is in the list more than once"}, "listed twice") : ""),
    el("td", {className: "version"}, cut(isEntry(entry) ? shown(entry.version ?? "") : "")),
    el("td", {className: "extras-cell"}, cut(extras)),
    el("td", {className: "status"},
      installing ? el("span", {className: "spinner", role: "img", ariaLabel: "installing"}) : "",
      el("span", {className: `badge ${status}`}, installing ? "installing" : cut(status.replace("_", " "), 40)),
      error !== null ? el("div", {className: "error-text", title: cut(error, 2000)}, cut(error, 300)) : ""),
    el("td", {className: "row-actions"},
      action("up", "↑", `Move ${label} up`, locked || index === 0),
      action("down", "↓", `Move ${label} down`, locked || index === v.packages.length - 1),
      action("install", "Install", installable ? `Install ${label}` : `${label} cannot be installed: it is no package entry`,
             busy || !installable),
      action("edit", "Change…", `Change ${label}`, locked || !named(entry)),
      action("remove", "Remove", `Remove ${label}`, locked)));
}

function buttons() {
  const v = view(state.workbook);
  const none = state.workbook === null || socket?.readyState !== WebSocket.OPEN;
  const locked = state.alls.has(state.workbook);
  const busy = locked || state.singles.has(state.workbook);
  // While the set installs, the list waits: an entry changed meanwhile would not be what the folder holds
  // (the master keeps such an edit pending; another IDE client may still make one).
  $("add").disabled = none || locked;
  $("save-paths").disabled = none;
  $("locked").hidden = !locked;
  $("install-all").disabled = none || busy || v.packages.length === 0;
  $("install-all").textContent = locked ? "Installing…" : "Install all";
  $("restore").disabled = none || locked || v.record.length === 0;
  $("restore").title = v.record.length ? "Back to the list of the last install" : "Nothing to restore: no install recorded yet";
  for (const b of document.querySelectorAll("#packages button")) if (none) b.disabled = true;
}

function log(kind, text) {
  const pane = $("log");
  const atEnd = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
  pane.append(el("span", {className: `line ${kind}`}, `${cut(text, 2000)}\n`));
  if (atEnd) pane.scrollTop = pane.scrollHeight;
}

function pathsStatus(text, kind) {
  $("paths-status").textContent = text;
  $("paths-status").className = `hint ${kind}`;
}

// ---- confirmation, in a dialog of the page's own

function confirmAction(title, text, yes) {
  const dialog = $("confirm");
  $("confirm-title").textContent = title;
  $("confirm-text").textContent = text;
  $("confirm-yes").textContent = yes;
  dialog.returnValue = "";
  dialog.showModal();
  $("confirm-yes").focus();
  return new Promise((resolve) => dialog.addEventListener("close", () => resolve(dialog.returnValue === "yes"),
                                                          {once: true}));
}

// ---- changes, each an IDE message

function entryAt(index) {
  return view(state.workbook).packages[index];
}

// A name listed once is addressed by name, as the handlers do; a row of a name listed twice by its
// position too, through the master's own requests (the handlers would change the first, or remove both).
function listedTwice(entry) {
  return view(state.workbook).packages.filter((e) => errorKey(e) === errorKey(entry)).length > 1;
}

function move(from, to) {
  if (state.alls.has(state.workbook)) return;
  const names = view(state.workbook).packages.map((entry) => (isEntry(entry) ? entry.name : entry));
  const [name] = names.splice(from, 1);
  names.splice(to, 0, name);
  send({type: "reorder_workbook_packages", workbook_id: state.workbook, package_names: [...new Set(names)]});
}

function install(entry, index) {
  const wanted = requirement(entry);
  if (wanted === null) return;
  state.singles.set(state.workbook, {name: entry.name, index, key: installKey(entry)});
  log("info", `Installing ${wanted} into ${shown(state.workbook)}`);
  send({type: "package_install_request", workbook_id: state.workbook, package: wanted});
  render(false);
}

// Whatever a row holds, it can be removed: one that is no package entry (a stored list may hold 7 or null),
// and any row of a list the handlers cannot walk, by its position and what the page saw there.
async function remove(entry, index) {
  const workbook_id = state.workbook;
  const name = named(entry) ? entry.name : shown(entry);
  if (!await confirmAction(`Remove ${cut(name, 60)}?`,
                           `${cut(requirement(entry) ?? shown(entry))} leaves the workbook's list.`, "Remove")) return;
  state.refocus = index;
  const seen = named(entry) ? {package_name: entry.name} : {entry};
  if (!named(entry) || listedTwice(entry) || !walkable(view(workbook_id).packages)) {
    send({type: "remove_workbook_package_entry", workbook_id, index, ...seen});
  } else {
    send({type: "remove_workbook_package", workbook_id, package_name: entry.name});
  }
}

$("workbook").addEventListener("change", (event) => choose(event.target.value));
$("add").addEventListener("click", () => openDialog(null));
$("notice-close").addEventListener("click", () => { $("notice").hidden = true; });
$("restore").addEventListener("click", async () => {
  const workbook_id = state.workbook;
  const record = view(workbook_id).record;
  const list = record.map((e) => requirement(e) ?? shown(e)).join(", ");
  if (await confirmAction("Restore the last install's list?", `The list becomes: ${cut(list, 600)}.`, "Restore")) {
    send({type: "restore_workbook_packages", workbook_id});
  }
});
$("clear-log").addEventListener("click", () => $("log").replaceChildren());
$("install-all").addEventListener("click", () => {
  state.alls.set(state.workbook, {index: null});  // until the master says it started
  send({type: "install_workbook_packages", workbook_id: state.workbook});
  render(false);
});
$("paths-form").addEventListener("submit", (event) => {
  event.preventDefault();
  state.savingPaths = state.workbook;
  pathsStatus("Saving…", "");
  send({type: "update_python_paths", workbook_id: state.workbook,
        python_paths: $("paths").value.split("\n").map((line) => line.trim())});
});

$("packages").tBodies[0].addEventListener("click", (event) => {
  const button = event.target.closest("button");
  if (!button) return;
  const index = Number(button.dataset.index);
  const entry = entryAt(index);
  if (button.dataset.act === "up") move(index, index - 1);
  else if (button.dataset.act === "down") move(index, index + 1);
  else if (button.dataset.act === "install") install(entry, index);
  else if (button.dataset.act === "edit") openDialog({entry, index});
  else if (button.dataset.act === "remove") remove(entry, index);
});

// ---- drag to reorder

function dropIndex(event) {
  const tr = event.target.closest?.("tr");
  if (!tr) return null;
  const box = tr.getBoundingClientRect();
  return Number(tr.dataset.index) + (event.clientY > box.top + box.height / 2 ? 1 : 0);
}

function clearDropMarks() {
  for (const tr of document.querySelectorAll("tr.drop-before, tr.drop-after, tr.dragging")) {
    tr.classList.remove("drop-before", "drop-after", "dragging");
  }
}

const rows = $("packages").tBodies[0];
rows.addEventListener("dragstart", (event) => {
  const tr = event.target.closest("tr");
  if (state.alls.has(state.workbook)) return event.preventDefault();
  state.dragged = Number(tr.dataset.index);
  event.dataTransfer.effectAllowed = "move";
  event.dataTransfer.setData("text/plain", tr.cells[1].textContent);
  tr.classList.add("dragging");
});
rows.addEventListener("dragover", (event) => {
  const to = dropIndex(event);
  if (state.dragged === null || to === null) return;
  event.preventDefault();
  clearDropMarks();
  rows.rows[state.dragged]?.classList.add("dragging");
  const before = rows.rows[to];
  if (before) before.classList.add("drop-before");
  else rows.rows[to - 1].classList.add("drop-after");
});
rows.addEventListener("drop", (event) => {
  event.preventDefault();
  const from = state.dragged;
  let to = dropIndex(event);
  if (from !== null && to !== null) {
    if (to > from) to -= 1;
    if (to !== from) move(from, to);
  }
  state.dragged = null;
  clearDropMarks();
});
rows.addEventListener("dragend", () => {
  state.dragged = null;
  clearDropMarks();
});

// ---- the add / change dialog: names suggested as you type, then versions, extras and a summary

function openDialog(editing) {
  state.editing = editing;
  const entry = editing?.entry;
  $("dialog-title").textContent = entry ? `Change ${cut(entry.name, 60)}` : "Add a package";
  $("submit").textContent = entry ? "Save" : "Add";
  $("name").value = entry ? entry.name : "";
  $("name").readOnly = entry !== undefined;
  $("names").replaceChildren();
  $("version").replaceChildren();
  $("info").textContent = "";
  $("extras").replaceChildren(el("span", {className: "hint"}, "Look the package up first."));
  $("submit").disabled = true;
  $("package-dialog").showModal();
  if (entry) lookUp(entry.version, isNames(entry.extras ?? []) ? entry.extras ?? [] : []);
  else $("name").focus();
}

let suggesting = null;
async function suggest() {
  const query = $("name").value.trim();
  const answer = await ask("get_package_names_request", {query});
  if ($("name").value.trim() !== query || !isNames(answer.names)) return;
  $("names").replaceChildren(...answer.names.map((name) => new Option(name, name)));
}

// The entry already listed under that name (as pip compares names), when adding.
function listedAs(name) {
  const packages = view(state.workbook).packages;
  const index = packages.findIndex((e) => isEntry(e) && typeof e.name === "string" && canonical(e.name) === canonical(name));
  return index < 0 ? null : {entry: packages[index], index};
}

async function lookUp(version = null, extras = []) {
  const name = $("name").value.trim();
  if (!name) return;
  $("info").className = "hint";
  $("info").textContent = `Looking up ${cut(name, 60)}…`;
  const [info, versions] = await Promise.all([
    ask("get_package_info_request", {package_name: name}),
    ask("get_package_versions_request", {package_name: name}),
  ]);
  if ($("name").value.trim() !== name) return;  // the name changed meanwhile
  if (info.error || versions.error || !isNames(versions.versions)) {
    $("info").className = "hint error-text";
    $("info").textContent = shown(info.error ?? versions.error ?? "no versions");
    return;
  }
  let text = `${shown(info.name)}, latest ${shown(info.latest_version)}: ${shown(info.summary)}`;
  const listed = state.editing ? null : listedAs(name);
  if (listed) {  // adding a name that is listed already changes that entry instead
    state.editing = {...listed, merged: true};
    $("submit").textContent = "Save";
    version = shown(listed.entry.version);
    extras = isNames(listed.entry.extras ?? []) ? listed.entry.extras ?? [] : [];
    text = `${cut(listed.entry.name, 60)} is already in the list (${cut(version, 40)}): saving changes that entry. ${text}`;
  }
  $("info").textContent = text;
  $("version").replaceChildren(...versions.versions.map((v) => new Option(v, v)));
  if (version && versions.versions.includes(version)) $("version").value = version;
  await loadExtras(extras);
  $("submit").disabled = false;
}

async function loadExtras(checked = []) {
  const name = $("name").value.trim();
  const version = $("version").value;
  const answer = await ask("get_package_extras_request", {package_name: name, version});
  if ($("version").value !== version) return;
  const extras = isNames(answer.extras) ? answer.extras : [];
  $("extras").replaceChildren(...extras.map((extra) => el("label", {className: "check"},
    el("input", {type: "checkbox", value: extra, checked: checked.includes(extra)}), ` ${extra}`)));
  if (!extras.length) $("extras").append(el("span", {className: "hint"}, shown(answer.error ?? "none")));
}

$("lookup").addEventListener("click", () => lookUp());
$("name").addEventListener("input", () => {  // versions and extras belong to the name looked up
  if (state.editing?.merged) {
    state.editing = null;
    $("submit").textContent = "Add";
  }
  $("version").replaceChildren();
  $("extras").replaceChildren(el("span", {className: "hint"}, "Look the package up first."));
  $("info").textContent = "";
  $("submit").disabled = true;
  clearTimeout(suggesting);
  suggesting = setTimeout(suggest, 150);
});
$("name").addEventListener("keydown", (event) => {
  if (event.key === "Enter") {
    event.preventDefault();  // Enter looks the name up; the dialog's own button adds
    lookUp();
  }
});
$("version").addEventListener("change", () => loadExtras());
$("cancel").addEventListener("click", () => $("package-dialog").close());
$("package-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const version = $("version").value;
  if (!version) return;
  const extras = [...$("extras").querySelectorAll("input:checked")].map((input) => input.value);
  const workbook_id = state.workbook;
  const editing = state.editing;
  if (!editing) {
    send({type: "add_workbook_package", workbook_id, package_name: $("name").value.trim(), version, extras});
  } else if (listedTwice(editing.entry)) {
    send({type: "update_workbook_package_entry", workbook_id, index: editing.index,
          package_name: editing.entry.name, version, extras});
  } else {
    send({type: "update_workbook_package", workbook_id, package_name: editing.entry.name, version, extras});
  }
  $("package-dialog").close();
});

connect();
buttons();
