import { availableParallelism } from 'node:os';
import { Worker } from 'node:worker_threads';

/*
 * SHA-256 of files that are still being written, computed on worker threads.
 * The receiving side tells a job how far the file is written in one piece
 * from its start; the worker reads (from the page cache, in practice) and
 * hashes up to there while the rest arrives, so that the hash is ready about
 * when the last byte is, and the thread that serves requests never hashes.
 *
 * The worker is plain JavaScript in a string so that it runs the same from
 * the bundled service, from the TypeScript loader and under the test runner.
 */
const WORKER_SOURCE = `
const { parentPort } = require('node:worker_threads');
const { openSync, readSync, closeSync } = require('node:fs');
const { createHash } = require('node:crypto');
const jobs = new Map();
const buf = Buffer.allocUnsafe(1 << 20);
let scheduled = false;
const schedule = () => {
  if (!scheduled) {
    scheduled = true;
    setImmediate(run);
  }
};
const close = (job) => {
  if (job.fd !== null) closeSync(job.fd);
  job.fd = null;
};
const done = (id, job, answer) => {
  close(job);
  jobs.delete(id);
  parentPort.postMessage({ id, ...answer });
};
function run() {
  scheduled = false;
  let more = false;
  for (const [id, job] of jobs) {
    try {
      // A few MiB per job and turn, so that new messages are seen in between.
      for (let turn = 0; turn < 4 && job.pos < job.end; turn++) {
        if (job.fd === null) job.fd = openSync(job.path, 'r');
        const n = readSync(job.fd, buf, 0, Math.min(buf.length, job.end - job.pos), job.pos);
        if (n === 0) throw new Error('the file ended before ' + job.end + ' bytes');
        job.hash.update(buf.subarray(0, n));
        job.pos += n;
      }
      if (job.pos >= job.end && job.final) done(id, job, { digest: job.hash.digest('hex'), size: job.pos });
      else if (job.pos < job.end) more = true;
    } catch (e) {
      done(id, job, { error: String((e && e.message) || e) });
    }
  }
  if (more) schedule();
}
parentPort.on('message', (m) => {
  if (m.type === 'start') jobs.set(m.id, { path: m.path, fd: null, pos: 0, end: 0, final: false, hash: createHash('sha256') });
  const job = jobs.get(m.id);
  if (!job) return;
  if (m.type === 'cancel') {
    close(job);
    jobs.delete(m.id);
    return;
  }
  if (typeof m.end === 'number' && m.end > job.end) job.end = m.end;
  if (m.type === 'finish') job.final = true;
  schedule();
});
`;

interface Pending {
  ok: (r: { digest: string; size: number }) => void;
  fail: (e: Error) => void;
}

/** One file being hashed; `extend` as it grows, `finish` once its length is final. */
export class HashJob {
  private sent = 0;
  private result: Promise<{ digest: string; size: number }> | null = null;
  private closed = false;

  constructor(
    private readonly hasher: Hasher,
    private readonly worker: Worker,
    readonly id: number,
  ) {}

  /** Bytes [0, end) of the file are written and stay as they are. */
  extend(end: number): void {
    if (this.closed || end <= this.sent) return;
    this.sent = end;
    this.worker.postMessage({ type: 'extend', id: this.id, end });
  }

  /** The file is `end` bytes long; resolves with its SHA-256 in hexadecimal. */
  finish(end: number): Promise<string> {
    if (!this.result) {
      this.result = new Promise((ok, fail) => this.hasher.await(this.id, this.worker, { ok, fail }));
      this.closed = true;
      this.sent = Math.max(this.sent, end);
      this.worker.postMessage({ type: 'finish', id: this.id, end });
    }
    return this.result.then((r) => {
      if (r.size !== end) throw new Error(`hashed ${r.size} bytes of ${end}`);
      return r.digest;
    });
  }

  /** How far the worker has been allowed to read. */
  get extent(): number {
    return this.sent;
  }

  cancel(): void {
    if (this.closed) return;
    this.closed = true;
    this.worker.postMessage({ type: 'cancel', id: this.id });
  }
}

/** A small pool of hashing threads shared by every upload of a service. */
export class Hasher {
  private workers: Worker[] = [];
  private next = 0;
  private seq = 0;
  private pending = new Map<number, Pending & { worker: Worker }>();
  private readonly size = Math.max(1, Math.min(2, availableParallelism() - 1));

  start(path: string): HashJob {
    const worker = this.worker();
    const id = ++this.seq;
    worker.postMessage({ type: 'start', id, path });
    return new HashJob(this, worker, id);
  }

  /** Used by a job to learn its answer. */
  await(id: number, worker: Worker, p: Pending): void {
    if (!this.workers.includes(worker)) return p.fail(new Error('the hashing thread has stopped'));
    this.pending.set(id, { ...p, worker });
  }

  async close(): Promise<void> {
    const workers = this.workers;
    this.workers = [];
    for (const p of this.pending.values()) p.fail(new Error('the service is stopping'));
    this.pending.clear();
    await Promise.all(workers.map((w) => w.terminate().catch(() => 0)));
  }

  private worker(): Worker {
    if (this.workers.length < this.size) {
      const w = new Worker(WORKER_SOURCE, { eval: true });
      w.unref();
      w.on('message', (m: { id: number; digest?: string; size?: number; error?: string }) => {
        const p = this.pending.get(m.id);
        this.pending.delete(m.id);
        if (!p) return;
        if (m.error !== undefined) p.fail(new Error(m.error));
        else p.ok({ digest: m.digest!, size: m.size! });
      });
      const lost = (e: Error) => {
        this.workers = this.workers.filter((x) => x !== w);
        for (const [id, p] of this.pending) {
          if (p.worker !== w) continue;
          this.pending.delete(id);
          p.fail(e);
        }
      };
      w.on('error', lost);
      w.on('exit', () => lost(new Error('the hashing thread has stopped')));
      this.workers.push(w);
    }
    return this.workers[this.next++ % this.workers.length];
  }
}
