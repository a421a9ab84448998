// Drives `korl mcp` with the official TypeScript client: connect, list everything, call a short
// tool and a job tool, cancel a call through an AbortSignal, close. The client checks every
// answer against the protocol's schemas, so a malformed answer fails here.
//
//   node interop.mjs <path of the korl program>
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import Ajv2020 from "ajv/dist/2020.js";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { DEFAULT_REQUEST_TIMEOUT_MSEC } from "@modelcontextprotocol/sdk/shared/protocol.js";

const korl = process.argv[2];
const fakes = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "support", "bin");
assert.ok(korl, "usage: node interop.mjs <korl>");

const root = fs.mkdtempSync(path.join(os.tmpdir(), "korl-interop-"));
const home = path.join(root, "home");
const work = path.join(root, "work");
const scenario = path.join(root, "scenario");
fs.mkdirSync(work, { recursive: true });
fs.mkdirSync(scenario, { recursive: true });
// cargo never finishes a build of the project `slow`; everywhere else it does nothing, as the
// fake does without a scenario.
fs.mkdirSync(path.join(work, "slow"));
fs.writeFileSync(path.join(work, "slow", "Cargo.toml"), '[package]\nname = "slow"\n');
fs.writeFileSync(path.join(scenario, "cargo.sh"),
  'for a in "$PWD" "$@"; do case "$a" in */slow*) exec sleep 600;; esac; done\nexit 0\n');

const transport = new StdioClientTransport({
  command: korl,
  args: ["mcp"],
  cwd: work,
  env: {
    ...process.env,
    PATH: `${fakes}:${process.env.PATH}`,
    HOME: home,
    KORL_HOME: path.join(home, ".korl"),
    CARGO_HOME: path.join(home, ".cargo"),
    KORL_NO_UPDATE_CHECK: "1",
    KORL_FAKE_SCENARIO: scenario,
    // Nothing listens there: setup's download fails at once instead of reaching the internet.
    KORL_TOOLS_URL: "http://127.0.0.1:9",
  },
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));

// Lines no client library writes: korl answers each with an error under the request's own id
// wherever the id can be read, which the client matches to no request of its own and reports
// through onerror, and with a null id otherwise, which its message schema refuses and reports
// the same way. The client serves on either way.
async function badLinesLeaveTheClientServing(client, transport) {
  const reported = [];
  const before = client.onerror;
  client.onerror = (error) => reported.push(String(error?.message ?? error));
  try {
    // The transport writes only whole messages; these lines go past it, onto the same pipe.
    const stdin = transport._process.stdin;
    stdin.write('{"jsonrpc":"2.0","id":9001,"method":"tools/call","params":{"na\n');
    stdin.write('{"jsonrpc":2,"id":9002,"method":"ping"}\n');
    stdin.write(`${"[".repeat(100000)}${"]".repeat(100000)}\n`);
    // Answers leave in the order the lines came, so the three are in once ping has answered.
    await client.ping();
    assert.equal(reported.length, 3, reported.join("\n"));
    assert.match(reported[0], /unknown message ID: .*"id":9001.*-32700/);
    assert.match(reported[1], /unknown message ID: .*"id":9002.*-32600/);
    assert.doesNotMatch(reported[2], /unknown message ID/);
  } finally {
    client.onerror = before;
  }
}

const client = new Client({ name: "korl-interop", version: "1.0.0" });
try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "korl", version: "0.1.1" });
  assert.equal(client.getInstructions().length, 629);
  assert.deepEqual(client.getServerCapabilities(), { prompts: {}, resources: {}, tools: {} });

  const { tools } = await client.listTools();
  assert.equal(tools.length, 22);
  assert.deepEqual(tools.slice(0, 3).map((t) => t.name), ["doctor", "setup", "chips"]);
  assert.equal(tools.at(-1).name, "job_cancel");
  const read = tools.find((t) => t.name === "monitor_read");
  assert.deepEqual(Object.keys(read.inputSchema.$defs), ["Since", "Level"]);

  // Every input schema compiles with a strict JSON Schema 2020-12 validator, integers carry the
  // ranges the server's checks use, and no wait outlasts the client's own request timeout.
  const ajv = new Ajv2020({ strict: true });
  for (const tool of tools) {
    ajv.compile(tool.inputSchema);
    for (const [name, property] of Object.entries(tool.inputSchema.properties ?? {})) {
      if (!JSON.stringify(property.type ?? "").includes("integer")) continue;
      assert.equal(property.format, undefined, `${tool.name}.${name}`);
      // A serial speed of 0 is no speed.
      assert.equal(property.minimum, name === "baud" ? 1 : 0, `${tool.name}.${name}`);
      assert.equal(typeof property.maximum, "number", `${tool.name}.${name}`);
      if (name === "wait_s") {
        assert.ok(property.maximum * 1000 < DEFAULT_REQUEST_TIMEOUT_MSEC, `${tool.name}.${name}`);
      }
    }
  }
  const flashArguments = ajv.compile(tools.find((t) => t.name === "flash").inputSchema);
  assert.equal(flashArguments({ baud: 4294967295 }), true);
  assert.equal(flashArguments({ baud: 4294967296 }), false);
  assert.equal(flashArguments({ baud: 0 }), false);
  await client.listResources();
  await client.listResourceTemplates();
  await client.listPrompts();

  const chips = await client.callTool({ name: "chips", arguments: {} });
  assert.equal(chips.isError, false);
  assert.equal(chips.structuredContent.chips.length, 9);
  assert.match(chips.content[0].text, /^korl supports 9 chips/);

  const progress = [];
  const job = await client.callTool({ name: "build", arguments: { wait_s: 30 } }, undefined, {
    onprogress: (p) => progress.push(p),
  });
  assert.equal(job.structuredContent.job, "job-1");
  assert.ok(["done", "failed"].includes(job.structuredContent.state));
  for (const p of progress) assert.equal(typeof p.progress, "number");
  const status = await client.callTool({ name: "job_status", arguments: { job: "job-1" } });
  assert.equal(status.structuredContent.job, "job-1");
  assert.equal(status.structuredContent.tool, "build");

  const refused = await client.callTool({ name: "job_wait", arguments: {} });
  assert.equal(refused.isError, true);
  assert.equal(refused.structuredContent.error.code, "invalid_arguments");
  await assert.rejects(client.callTool({ name: "Build", arguments: {} }), /unknown tool `Build`/);

  // A call the client gives up on rejects at once; the server goes on serving.
  const abort = new AbortController();
  const waiting = client.callTool({ name: "job_wait", arguments: { job: "job-1", wait_s: 60 } },
    undefined, { signal: abort.signal });
  abort.abort();
  await assert.rejects(waiting);
  await client.ping();

  // A wait the client gives up on (its request timeout, here shortened from the default that the
  // schema's maximum stays below) ends the wait only: the job runs on until job_cancel.
  const slow = await client.callTool({ name: "build", arguments: { dir: "slow", wait_s: 0 } });
  assert.equal(slow.structuredContent.state, "running");
  const slowJob = slow.structuredContent.job;
  await assert.rejects(
    client.callTool({ name: "job_wait", arguments: { job: slowJob, wait_s: 75 } }, undefined,
      { timeout: 1000 }),
    /timed out/i);
  await client.ping();
  // A job cancelled with the wait would end within this second (cargo is stopped at once).
  const still = await client.callTool({ name: "job_wait", arguments: { job: slowJob, wait_s: 1 } });
  assert.equal(still.structuredContent.state, "running");
  const stopped = await client.callTool({ name: "job_cancel", arguments: { job: slowJob } });
  assert.equal(stopped.structuredContent.state, "cancelled");

  // The call that started a job, given up on through its AbortSignal, cancels the job: the agent
  // never got the job's id to cancel it by.
  const abortBuild = new AbortController();
  const building = client.callTool({ name: "build", arguments: { dir: "slow", wait_s: 50 } },
    undefined, { signal: abortBuild.signal });
  const buildingJob = "job-3";
  const deadline = Date.now() + 30000;
  while ((await client.callTool({ name: "job_status", arguments: { job: buildingJob } })).isError) {
    assert.ok(Date.now() < deadline, "the build's job never started");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  abortBuild.abort();
  await assert.rejects(building);
  const abandoned =
    await client.callTool({ name: "job_wait", arguments: { job: buildingJob, wait_s: 30 } });
  assert.equal(abandoned.structuredContent.state, "cancelled");
  assert.equal(abandoned.structuredContent.summary, "build was cancelled");

  await badLinesLeaveTheClientServing(client, transport);

  // Every other tool once: the client checks each result against the protocol's schemas, errors
  // included. The fake external programs stand in for the real ones.
  const rec = path.join(work, "boot.jsonl");
  fs.writeFileSync(rec, JSON.stringify({ ts: 1, event: "bytes", hex: "68690d0a" }) + "\n");
  const calls = [
    ["doctor", {}],
    ["setup", { wait_s: 0 }],
    ["board_catalog", { board: "xiao-esp32c6" }],
    ["devices", {}],
    ["board_info", {}],
    ["project_new", { name: "blinky", dir: "new" }],
    ["project_info", {}],
    ["deps", {}],
    ["context", {}],
    ["flash", { wait_s: 5 }],
    ["erase", { wait_s: 5 }],
    ["reset", {}],
    ["run", { wait_s: 5 }],
    ["monitor_start", { replay: "boot.jsonl" }],
    ["monitor_read", { since: "boot", wait_s: 1 }],
    ["monitor_write", { data: "hi" }],
    ["monitor_stop", {}],
    ["job_cancel", { job: "job-1" }],
  ];
  const results = {};
  for (const [name, args] of calls) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(typeof result.isError, "boolean", name);
    assert.equal(result.content[0].type, "text", name);
    results[name] = result;
  }
  assert.equal(results.doctor.isError, false);
  assert.equal(results.doctor.structuredContent.checks.length, 11);
  assert.equal(results.setup.structuredContent.job, "job-4");
  // board_info and erase look for espflash first, and nothing here installed it in korl's home
  // (the fakes on PATH hold one, which the sentence then names beside korl's folder).
  for (const name of ["board_info", "erase"]) {
    assert.equal(results[name].isError, true, name);
    assert.equal(results[name].structuredContent.error.code, "tool_missing", name);
    assert.match(results[name].structuredContent.summary,
      /^`espflash` is not installed(\. | where korl runs it: .* Run setup\.$)/, name);
  }
  assert.equal(results.erase.structuredContent.state, "failed");
  const boards = await client.readResource({ uri: "korl://boards" });
  assert.equal(boards.contents[0].mimeType, "application/json");
  const pins = await client.readResource({ uri: "korl://catalog/xiao-esp32c6" });
  assert.equal(JSON.parse(pins.contents[0].text).id, "xiao-esp32c6");
  const prompt = await client.getPrompt({ name: "debug-crash", arguments: { symptom: "reboots" } });
  assert.match(prompt.messages[0].content.text, /^Reported symptom: reboots/);
} finally {
  await client.close();
}
assert.equal(stderr, "");
fs.rmSync(root, { recursive: true, force: true });
console.log("interop: korl mcp passed with the official client");
