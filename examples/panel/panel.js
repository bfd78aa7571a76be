// The IDE's package panel. One websocket to the master's /ide endpoint, with the token of this
// page's own address; every change goes to the master as an IDE message, and the page shows what
// the master sends back (it changes nothing on its own).
"use strict";

const $ = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get("token") ?? "";
const socket = new WebSocket(`ws://${location.host}/ide?token=${encodeURIComponent(token)}`);

const state = {
  workbook: null,     // the workbook shown
  views: new Map(),   // workbook id -> {packages, errors, paths, deps}, as the master last sent them
  installing: null,   // {workbook, name} while one package installs, {workbook, all: true} for all
  editing: null,      // the entry the dialog changes; null when it adds one
  dragged: null,      // index of the row being dragged
};
const answers = new Map();  // request_id -> the function waiting for the answer
let requests = 0;

function send(message) {
  socket.send(JSON.stringify(message));
}

function ask(type, fields) {
  const request_id = `r${++requests}`;
  return new Promise((resolve) => {
    answers.set(request_id, resolve);
    send({type, ...fields, request_id});
  });
}

function view(workbook) {
  if (!state.views.has(workbook)) state.views.set(workbook, {packages: [], errors: {}, paths: [], deps: []});
  return state.views.get(workbook);
}

function el(tag, props = {}, ...children) {
  const {dataset = {}, ...rest} = props;
  const node = Object.assign(document.createElement(tag), rest);
  Object.assign(node.dataset, dataset);
  node.append(...children);
  return node;
}

function requirement(entry) {
  const extras = entry.extras?.length ? `[${entry.extras.join(",")}]` : "";
  return `${entry.name}${extras}${entry.version ? `==${entry.version}` : ""}`;
}

// ---- what the master sends

const on = {
  workbooks({workbook_ids}) {
    $("workbook").replaceChildren(...workbook_ids.map((id) => new Option(id, id)));
    if (workbook_ids.includes(state.workbook)) $("workbook").value = state.workbook;
    else choose(workbook_ids[0] ?? null);
  },
  workbook_packages_update(m) {
    const v = view(m.workbook_id);
    if ("packages" in m) v.packages = m.packages;
    if ("package_errors" in m) v.errors = m.package_errors;
    const full = "python_paths" in m;
    if (full) v.paths = m.python_paths;
    // the master's workbook install ends by pushing the whole list
    if (full && state.installing?.all && state.installing.workbook === m.workbook_id) {
      finishInstall();
      send({type: "get_resolved_deps", workbook_id: m.workbook_id});
    }
    if (m.workbook_id === state.workbook) render(full);
  },
  resolved_deps_response(m) {
    view(m.workbook_id).deps = m.deps ?? [];
    if (m.workbook_id === state.workbook) render(false);
  },
  pip_output(m) {
    log(m.output_type, m.content);
    const job = state.installing;
    if (job && !job.all && (m.output_type === "success" || m.output_type === "error")) {
      // the IDE records the outcome of a single install
      send({type: "update_package_status", workbook_id: job.workbook, package_name: job.name,
            status: m.output_type === "success" ? "installed" : "error"});
      finishInstall();
    }
  },
};
for (const type of ["get_package_versions_response", "get_package_extras_response", "get_package_info_response"]) {
  on[type] = (m) => {
    answers.get(m.request_id)?.(m);
    answers.delete(m.request_id);
  };
}

socket.addEventListener("message", (event) => {
  const message = JSON.parse(event.data);
  on[message.type]?.(message);
});
socket.addEventListener("open", () => connection("connected", "ok"));
socket.addEventListener("close", () => {
  connection("disconnected: start the master again and open the address it prints", "bad");
  for (const button of document.querySelectorAll("button")) button.disabled = true;
});

function connection(text, kind) {
  $("connection").textContent = text;
  $("connection").className = `pill ${kind}`;
}

// ---- showing a workbook

function choose(workbook) {
  state.workbook = workbook;
  if (workbook !== null) {
    $("workbook").value = workbook;
    send({type: "get_workbook_packages", workbook_id: workbook});
    send({type: "get_resolved_deps", workbook_id: workbook});
  }
  render(true);
}

function render(withPaths) {
  const v = state.workbook === null ? view(null) : view(state.workbook);
  const focused = document.activeElement?.dataset?.focus;
  const body = $("packages").tBodies[0];
  body.replaceChildren(...v.packages.map((entry, index) => row(entry, index, v)));
  $("empty").hidden = v.packages.length > 0;
  $("deps").replaceChildren(...v.deps.map((dep) => el("li", {}, dep)));
  $("no-deps").hidden = v.deps.length > 0;
  if (withPaths && document.activeElement !== $("paths")) $("paths").value = v.paths.join("\n");
  buttons();
  if (focused) refocus(focused);
}

// After a re-render, the focus goes back to the same button of the same package; a move button
// that is disabled now (the row reached the top or the end) hands it to the other one.
function refocus(key) {
  const [act, name] = [key.slice(0, key.indexOf(":")), key.slice(key.indexOf(":") + 1)];
  const other = {up: "down", down: "up"}[act];
  const keys = other ? [key, `${other}:${name}`] : [key];
  const button = keys.map((k) => document.querySelector(`[data-focus="${CSS.escape(k)}"]`))
    .find((b) => b && !b.disabled);
  button?.focus();
}

function row(entry, index, v) {
  const name = String(entry.name);
  const status = String(entry.status ?? "");
  const error = v.errors?.[name];
  const action = (act, text, label, disabled = false) => el("button", {
    type: "button", textContent: text, ariaLabel: label, title: label, disabled,
    className: `small ${act}`, dataset: {act, index, focus: `${act}:${name}`},
  });
  return el("tr", {draggable: true, dataset: {index, name}},
    el("td", {className: "grip", title: "Drag to reorder", ariaHidden: "true"}, "⠿"),
    el("td", {className: "name"}, name),
    el("td", {}, String(entry.version ?? "")),
    el("td", {className: "extras-cell"}, (entry.extras ?? []).join(", ")),
    el("td", {},
      el("span", {className: `badge ${status}`}, status.replace("_", " ")),
      error ? el("div", {className: "error-text"}, String(error)) : ""),
    el("td", {className: "row-actions"},
      action("up", "↑", `Move ${name} up`, index === 0),
      action("down", "↓", `Move ${name} down`, index === v.packages.length - 1),
      action("install", "Install", `Install ${name}`),
      action("edit", "Change…", `Change ${name}`),
      action("remove", "Remove", `Remove ${name}`)));
}

function buttons() {
  const busy = state.installing !== null;
  const none = state.workbook === null || socket.readyState !== WebSocket.OPEN;
  for (const id of ["add", "restore", "save-paths"]) $(id).disabled = none;
  $("install-all").disabled = none || busy || view(state.workbook).packages.length === 0;
  for (const b of document.querySelectorAll("button.install")) b.disabled = none || busy;
  $("install-all").textContent = state.installing?.all ? "Installing…" : "Install all";
}

function log(kind, text) {
  const pane = $("log");
  const atEnd = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
  pane.append(el("span", {className: `line ${kind}`}, `${text}\n`));
  if (atEnd) pane.scrollTop = pane.scrollHeight;
}

// ---- changes, each an IDE message

function entryAt(index) {
  return view(state.workbook).packages[index];
}

function move(from, to) {
  const names = view(state.workbook).packages.map((entry) => entry.name);
  const [name] = names.splice(from, 1);
  names.splice(to, 0, name);
  send({type: "reorder_workbook_packages", workbook_id: state.workbook, package_names: [...new Set(names)]});
}

function install(entry) {
  state.installing = {workbook: state.workbook, name: entry.name};
  log("info", `Installing ${requirement(entry)} into ${state.workbook}`);
  send({type: "package_install_request", workbook_id: state.workbook, package: requirement(entry)});
  buttons();
}

function finishInstall() {
  state.installing = null;
  buttons();
}

$("workbook").addEventListener("change", (event) => choose(event.target.value));
$("add").addEventListener("click", () => openDialog(null));
$("restore").addEventListener("click", () => send({type: "restore_workbook_packages", workbook_id: state.workbook}));
$("clear-log").addEventListener("click", () => $("log").replaceChildren());
$("install-all").addEventListener("click", () => {
  state.installing = {workbook: state.workbook, all: true};
  log("info", `Installing every package of ${state.workbook}`);
  send({type: "install_workbook_packages", workbook_id: state.workbook});
  buttons();
});
$("paths-form").addEventListener("submit", (event) => {
  event.preventDefault();
  send({type: "update_python_paths", workbook_id: state.workbook,
        python_paths: $("paths").value.split("\n").map((line) => line.trim())});
});

$("packages").tBodies[0].addEventListener("click", (event) => {
  const button = event.target.closest("button");
  if (!button) return;
  const index = Number(button.dataset.index);
  const entry = entryAt(index);
  const workbook_id = state.workbook;
  if (button.dataset.act === "up") move(index, index - 1);
  else if (button.dataset.act === "down") move(index, index + 1);
  else if (button.dataset.act === "install") install(entry);
  else if (button.dataset.act === "edit") openDialog(entry);
  else if (button.dataset.act === "remove") send({type: "remove_workbook_package", workbook_id, package_name: entry.name});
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
  state.dragged = Number(tr.dataset.index);
  event.dataTransfer.effectAllowed = "move";
  event.dataTransfer.setData("text/plain", tr.dataset.name);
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

// ---- the add / change dialog: versions, extras and a summary from the master's queries

function openDialog(entry) {
  state.editing = entry;
  $("dialog-title").textContent = entry ? `Change ${entry.name}` : "Add a package";
  $("submit").textContent = entry ? "Save" : "Add";
  $("name").value = entry ? entry.name : "";
  $("name").readOnly = entry !== null;
  $("version").replaceChildren();
  $("info").textContent = "";
  $("extras").replaceChildren(el("span", {className: "hint"}, "Look the package up first."));
  $("submit").disabled = true;
  $("package-dialog").showModal();
  if (entry) lookUp(entry.version, entry.extras ?? []);
  else $("name").focus();
}

async function lookUp(version = null, extras = []) {
  const name = $("name").value.trim();
  if (!name) return;
  $("info").className = "hint";
  $("info").textContent = `Looking up ${name}…`;
  const [info, versions] = await Promise.all([
    ask("get_package_info_request", {package_name: name}),
    ask("get_package_versions_request", {package_name: name}),
  ]);
  if ($("name").value.trim() !== name) return;  // the name changed meanwhile
  if (info.error || versions.error) {
    $("info").className = "hint error-text";
    $("info").textContent = info.error ?? versions.error;
    return;
  }
  $("info").textContent = `${info.name}, latest ${info.latest_version}: ${info.summary}`;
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
  const extras = answer.extras ?? [];
  $("extras").replaceChildren(...extras.map((extra) => el("label", {className: "check"},
    el("input", {type: "checkbox", value: extra, checked: checked.includes(extra)}), ` ${extra}`)));
  if (!extras.length) $("extras").append(el("span", {className: "hint"}, answer.error ?? "none"));
}

$("lookup").addEventListener("click", () => lookUp());
$("name").addEventListener("input", () => {  // versions and extras belong to the name looked up
  $("version").replaceChildren();
  $("extras").replaceChildren(el("span", {className: "hint"}, "Look the package up first."));
  $("info").textContent = "";
  $("submit").disabled = true;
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
  send({type: state.editing ? "update_workbook_package" : "add_workbook_package", workbook_id: state.workbook,
        package_name: state.editing ? state.editing.name : $("name").value.trim(), version, extras});
  $("package-dialog").close();
});

buttons();
