// The program's processes as the benchmarks see them: the newest running
// program started for automation, when it started, and the memory of it and
// every process below it (WebKit's web and network processes, the sandbox's
// helpers).

import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
const BOOT_MS = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]) * 1000;

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command may hold spaces and parentheses: fields follow the last ")".
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), startTicks: Number(fields[19]) };
  } catch {
    return null;
  }
}

const pids = () => readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);

/** The newest program process started with --automation: its pid and start (Unix ms, 10 ms steps). */
export function appProcess() {
  let best = null;
  for (const pid of pids()) {
    let cmd;
    try {
      cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (!cmd[0]?.endsWith('/brindlecot-desktop') || !cmd.includes('--automation')) continue;
    const s = stat(pid);
    if (s && (!best || s.startTicks > best.startTicks)) best = { pid, startTicks: s.startTicks };
  }
  if (!best) throw new Error('the program is not running');
  return { pid: best.pid, startedAt: BOOT_MS + (best.startTicks * 1000) / TICKS };
}

function kb(text, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text);
  return m ? Number(m[1]) : 0;
}

/** Resident and proportional memory (MB) of `pid` and all its descendants. */
export function treeMemory(pid) {
  const parents = new Map(pids().map((p) => [p, stat(p)?.ppid]));
  const tree = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [p, parent] of parents) {
      if (!tree.has(p) && tree.has(parent)) {
        tree.add(p);
        grew = true;
      }
    }
  }
  let rss = 0;
  let pss = 0;
  const processes = [];
  for (const p of tree) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rss += kb(rollup, 'Rss');
      pss += kb(rollup, 'Pss');
      processes.push({ name: readFileSync(`/proc/${p}/comm`, 'utf8').trim(), pssMb: kb(rollup, 'Pss') / 1024 });
    } catch {
      // gone meanwhile
    }
  }
  processes.sort((a, b) => b.pssMb - a.pssMb);
  return { rssMb: rss / 1024, pssMb: pss / 1024, processes };
}
