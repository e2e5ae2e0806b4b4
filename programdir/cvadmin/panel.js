// The administration panel: reads status.json every few seconds and shows
// it; user changes go to "users" as forms, with the header that marks them
// as the panel's own (the server refuses changes without it).
"use strict";

const REFRESH_MS = 3000;

// The panel's own address without user and password (a page opened as
// http://user:password@host/ would pass them on, which fetch refuses); the
// browser sends the login it keeps for this folder.
function panelURL(name) {
  return new URL(name, window.location.origin + window.location.pathname).href;
}

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function cell(row, value, className) {
  const td = document.createElement("td");
  td.textContent = value;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function fillTable(id, items, makeCells) {
  const body = document.getElementById(id);
  body.replaceChildren();
  for (const item of items) {
    const row = document.createElement("tr");
    makeCells(row, item);
    body.appendChild(row);
  }
}

function duration(seconds) {
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return (days > 0 ? days + " d " : "") + hours + " h " + minutes + " min " + (seconds % 60) + " s";
}

function bytes(count) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let unit = 0;
  while (count >= 1024 && unit < units.length - 1) {
    count /= 1024;
    unit++;
  }
  return (unit === 0 ? count : count.toFixed(1)) + " " + units[unit];
}

function date(seconds) {
  return seconds > 0 ? new Date(seconds * 1000).toLocaleString() : "–";
}

function show(status) {
  const http = status.http;
  text("state", "Status of " + new Date(status.time * 1000).toLocaleString());
  text("uptime", duration(status.uptime_seconds));
  text("requests", http.requests);
  text("requests_per_second", http.requests_per_second.toFixed(2));
  text("errors", http.client_errors + " / " + http.server_errors);
  text("errors_per_second", http.errors_per_second.toFixed(2));
  text("connections", http.connections_open + " / " + http.connections_idle);
  text("bytes_out", bytes(http.bytes_out));
  text("ftp_sessions", status.ftp.sessions);
  text("dns_queries", status.dns.queries);
  text("dns_hit_rate", status.dns.cache_lookups > 0 ? (status.dns.cache_hit_rate * 100).toFixed(1) + " %" : "–");
  fillTable("durations", Object.entries(http.durations), (row, [name, figures]) => {
    cell(row, name);
    cell(row, figures.count);
    cell(row, figures.average_ms.toFixed(2));
  });
  fillTable("pools", status.php, (row, pool) => {
    cell(row, pool.pool);
    cell(row, pool.busy);
    cell(row, pool.idle);
    cell(row, pool.waiting);
    cell(row, pool.served);
    cell(row, pool.replaced);
  });
  fillTable("jobs", status.jobs, (row, job) => {
    cell(row, job.job);
    cell(row, date(job.last_run));
    cell(row, job.result, job.ok ? "" : "failed");
    cell(row, job.runs);
    cell(row, job.failures);
  });
  fillTable("certificates", status.certificates, (row, certificate) => {
    cell(row, certificate.file);
    cell(row, certificate.subject);
    cell(row, date(certificate.not_after));
    cell(row, certificate.days_left, certificate.days_left < 14 ? "failed" : "");
  });
  fillTable("users", status.users, (row, user) => {
    cell(row, user.name);
    cell(row, user.home || "(the document folder)");
    const actions = cell(row, "");
    const change = document.createElement("button");
    change.textContent = "Change password";
    change.onclick = () => {
      const password = window.prompt("New password of " + user.name);
      if (password) changeUsers({action: "password", name: user.name, password: password});
    };
    const remove = document.createElement("button");
    remove.textContent = "Remove";
    remove.onclick = () => {
      if (window.confirm("Remove the user " + user.name + "?")) changeUsers({action: "remove", name: user.name});
    };
    actions.append(change, " ", remove);
  });
  text("error-log", status.logs.error.join("\n"));
  text("access-log", status.logs.access.join("\n"));
}

async function refresh() {
  try {
    const answer = await fetch(panelURL("status.json"), {cache: "no-store", credentials: "same-origin"});
    if (!answer.ok) throw new Error("status " + answer.status);
    show(await answer.json());
  } catch (error) {
    text("state", "The status could not be read: " + error.message);
  }
}

async function changeUsers(fields) {
  const message = document.getElementById("user-message");
  try {
    const answer = await fetch(panelURL("users"), {
      method: "POST",
      credentials: "same-origin",
      headers: {"Content-Type": "application/x-www-form-urlencoded", "X-Corvane-Panel": "1"},
      body: new URLSearchParams(fields).toString(),
    });
    const result = await answer.json();
    message.textContent = (fields.action + " " + fields.name + ": " + result.message);
    message.className = result.ok ? "" : "error";
  } catch (error) {
    message.textContent = "The change could not be sent: " + error.message;
    message.className = "error";
  }
  refresh();
}

document.getElementById("add-user").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.target;
  const field = (name) => form.elements.namedItem(name).value;
  changeUsers({action: "add", name: field("name"), password: field("password"), home: field("home")});
  form.reset();
});

refresh();
setInterval(refresh, REFRESH_MS);
