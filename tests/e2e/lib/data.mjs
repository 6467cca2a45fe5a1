// Realistic data in the temporary HOME, so that the pages show what a user of a few months
// would see: Claude Code transcripts under ~/.claude/projects (today's sessions feed the Home and
// Usage pages' short ranges) and a stand-in `npx` on the login shell's PATH that answers
// `npx ccusage@latest daily --json [--since YYYYMMDD]`: with the real ccusage when the usage
// tests have installed it into the build tree (it then reads the same transcripts), else with a
// daily report computed from the same transcripts in ccusage's output form.
import { chmodSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { env } from "./app.mjs";

const MODELS = ["claude-sonnet-4-20250514", "claude-opus-4-1-20250805"];
const PROJECTS = ["web-shop", "data-pipeline", "infra"];

// A small deterministic random source, so every run writes the same history.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function assistantLine(at, id, usage, model, session) {
  return JSON.stringify({
    parentUuid: `p-${id}`, isSidechain: false, userType: "external", cwd: "/home/dev/project",
    sessionId: session, version: "1.0.62", gitBranch: "main",
    message: {
      id: `msg_${id}`, type: "message", role: "assistant", model,
      content: [{ type: "text", text: "Updated the handler and ran the tests." }],
      stop_reason: "end_turn", stop_sequence: null,
      usage: {
        input_tokens: usage.input, cache_creation_input_tokens: usage.creation,
        cache_read_input_tokens: usage.read, output_tokens: usage.output, service_tier: "standard",
      },
    },
    requestId: `req_${id}`, type: "assistant", uuid: `a-${id}`, timestamp: at.toISOString(),
  });
}

function userLine(at, session) {
  return JSON.stringify({
    parentUuid: null, isSidechain: false, userType: "external", cwd: "/home/dev/project",
    sessionId: session, version: "1.0.62", type: "user",
    message: { role: "user", content: "Please add validation to the order form" },
    uuid: `u-${at.getTime()}`, timestamp: at.toISOString(),
  });
}

const pad = (n) => String(n).padStart(2, "0");
const localDate = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// Sonnet/Opus list prices per million tokens: input, output, cache creation, cache read.
const PRICES = {
  "claude-sonnet-4-20250514": [3, 15, 3.75, 0.3],
  "claude-opus-4-1-20250805": [15, 75, 18.75, 1.5],
};

/** Writes ~150 days of transcripts (and a busy today) and the stand-in npx; returns the daily sums. */
export function writeUsageHistory(now = new Date()) {
  const rnd = random(20260101);
  const projects = join(env.home, ".claude", "projects");
  const files = new Map();
  const daily = new Map();
  let n = 0;
  for (let back = 150; back >= 0; back--) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
    const weekend = day.getDay() === 0 || day.getDay() === 6;
    if (back > 0 && rnd() < (weekend ? 0.7 : 0.15)) continue;  // days off
    // Quick questions on some days, an afternoon of work on others, long sessions on the rest.
    const kind = rnd();
    const scale = back === 0 ? 1 : kind < 0.25 ? 0.04 : kind < 0.55 ? 0.3 : 1;
    const sessions = back === 0 ? 6 : scale < 0.1 ? 1 : 1 + Math.floor(rnd() * 4);
    for (let s = 0; s < sessions; s++) {
      const project = PROJECTS[Math.floor(rnd() * PROJECTS.length)];
      const session = `5e${pad(back % 100)}${pad(s)}c0-1d2c-4e5f-8a9b-${String(100000000000 + n).slice(-12)}`;
      const hour = back === 0 ? Math.max(0, now.getHours() - 5 + s) : 9 + Math.floor(rnd() * 9);
      const key = join(projects, project, `${session}.jsonl`);
      let text = files.get(key) ?? "";
      const turns = scale < 0.1 ? 1 + Math.floor(rnd() * 2) : 3 + Math.floor(rnd() * 12);
      for (let t = 0; t < turns; t++) {
        const at = new Date(day.getFullYear(), day.getMonth(), day.getDate(), hour,
          Math.min(59, Math.floor((t * 60) / turns)), Math.floor(rnd() * 60));
        if (at > now) break;
        const model = rnd() < 0.8 ? MODELS[0] : MODELS[1];
        const usage = {
          input: 20 + Math.floor(rnd() * 400),
          output: Math.floor((150 + rnd() * 2500) * Math.max(scale, 0.3)),
          creation: Math.floor(rnd() * 9000 * scale),
          read: Math.floor((5000 + rnd() * 60000) * scale),
        };
        const id = `01J${String(++n).padStart(8, "0")}`;
        text += `${userLine(new Date(at.getTime() - 4000), session)}\n`;
        text += `${assistantLine(at, id, usage, model, session)}\n`;
        const date = localDate(at);
        const d = daily.get(date) ?? { input: 0, output: 0, creation: 0, read: 0, cost: 0, models: new Set() };
        const p = PRICES[model];
        d.input += usage.input;
        d.output += usage.output;
        d.creation += usage.creation;
        d.read += usage.read;
        d.cost += (usage.input * p[0] + usage.output * p[1] + usage.creation * p[2] + usage.read * p[3]) / 1e6;
        d.models.add(model);
        daily.set(date, d);
      }
      files.set(key, text);
    }
  }
  for (const [path, text] of files) {
    mkdirSync(join(path, ".."), { recursive: true });
    writeFileSync(path, text);
  }
  writeNpx(daily);
  return daily;
}

// The stand-in npx, first on the login shell's PATH (~/.profile, read by `sh -il`).
function writeNpx(daily) {
  const bin = join(env.home, "bin");
  mkdirSync(bin, { recursive: true });
  const report = join(env.home, ".ccusage-daily.json");
  const rows = [...daily.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([date, d]) => ({
    date, inputTokens: d.input, outputTokens: d.output, cacheCreationTokens: d.creation,
    cacheReadTokens: d.read, totalTokens: d.input + d.output + d.creation + d.read,
    totalCost: Math.round(d.cost * 1e6) / 1e6, modelsUsed: [...d.models],
  }));
  writeFileSync(report, JSON.stringify(rows));
  const real = env.ccusage && existsSync(env.ccusage) ? env.ccusage : "";
  writeFileSync(join(bin, "npx"), `#!/bin/sh
# Stand-in for \`npx ccusage@latest daily --json [--since YYYYMMDD]\`.
[ "$1" = ccusage@latest ] || { echo "npx stand-in: unexpected arguments: $*" >&2; exit 127; }
shift
${real ? `exec node "${real}" "$@"` : `exec node "${join(env.home, "bin", "ccusage-report.mjs")}" "$@"`}
`);
  chmodSync(join(bin, "npx"), 0o755);
  writeFileSync(join(bin, "ccusage-report.mjs"), `import { readFileSync } from "node:fs";
const args = process.argv.slice(2);
const at = args.indexOf("--since");
const since = at >= 0 ? args[at + 1] : "";
const rows = JSON.parse(readFileSync(${JSON.stringify(report)}, "utf8"))
  .filter((r) => !since || r.date.replaceAll("-", "") >= since);
const sum = (k) => rows.reduce((a, r) => a + r[k], 0);
const totals = { inputTokens: sum("inputTokens"), outputTokens: sum("outputTokens"),
  cacheCreationTokens: sum("cacheCreationTokens"), cacheReadTokens: sum("cacheReadTokens"),
  totalTokens: sum("totalTokens"), totalCost: sum("totalCost") };
process.stdout.write(JSON.stringify({ daily: rows, totals }, null, 2));
`);
  writeFileSync(join(env.home, ".profile"), `PATH="${bin}:$PATH"\nexport PATH\n`);
}
