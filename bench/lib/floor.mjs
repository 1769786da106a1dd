// The floor beside which the memory and start-up benchmarks measure the
// program: a bare WebKitGTK window (bench/floor), started in the same
// session (display, bus, home) as the program.

import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const LINE = /\[startup\] floor drawn: origin=(\d+) dcl=(\d+) drawn=(\d+)/;

const floorBinary = () => join(process.env.BRINDLECOT_BUILD, 'bench/bench_floor');

/**
 * Resolves to the match of `line` in what `child` writes (its first frame's
 * log line); rejects after 30 s or when `child` ends first.
 */
export function drawnLine(child, line, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} drew nothing within 30 s`)), 30000);
    let buffer = '';
    const read = (chunk) => {
      buffer += chunk;
      const m = line.exec(buffer);
      if (!m) return;
      clearTimeout(timer);
      resolve(m);
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error(`${what} ended before its first frame`));
    });
  });
}

/**
 * The renderer setting the program picks for itself outside automation:
 * the user's own, else the shared-memory renderer where no GPU render node is.
 */
export function rendererOfUsers() {
  if (process.env.WEBKIT_DISABLE_DMABUF_RENDERER !== undefined) return process.env.WEBKIT_DISABLE_DMABUF_RENDERER;
  let nodes = [];
  try {
    nodes = readdirSync('/dev/dri').filter((n) => n.startsWith('renderD'));
  } catch {
    // no /dev/dri
  }
  return nodes.length ? undefined : '1';
}

/**
 * Starts the bare window and waits for its first frame; `renderer` is its
 * WEBKIT_DISABLE_DMABUF_RENDERER (undefined: unset). Returns its pid, its
 * times from just before the exec (`native` to the navigation's start,
 * `page` to DOMContentLoaded, `render` to the frame drawn, `total`) and
 * `stop()`.
 */
export async function startFloor({ renderer = process.env.WEBKIT_DISABLE_DMABUF_RENDERER } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'floor-'));
  const env = { ...process.env };
  if (renderer === undefined) delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
  else env.WEBKIT_DISABLE_DMABUF_RENDERER = renderer;
  const before = Date.now();
  const child = spawn(floorBinary(), [dir], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    child.kill('SIGTERM');
    await exited;
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const m = await drawnLine(child, LINE, 'the bare window');
    const seen = { origin: Number(m[1]), dcl: Number(m[2]), drawn: Number(m[3]) };
    return {
      pid: child.pid,
      native: seen.origin - before,
      page: seen.dcl,
      render: seen.drawn - seen.dcl,
      total: seen.origin + seen.drawn - before,
      stop,
    };
  } catch (e) {
    await stop();
    throw e;
  }
}
