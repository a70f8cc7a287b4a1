import { createHash, type Hash } from 'node:crypto';
import { close, closeSync, open, openSync, writeSync, writev } from 'node:fs';

/** Bytes queued beyond this make `write` ask its caller to wait, which pauses the request being read. */
const HIGH_WATER = 1024 * 1024;

/**
 * Writes a stream of pieces into a file from a given position, one write
 * call at a time, so that what is on disk is always a prefix of what was
 * given. `onDurable` learns how much of that prefix is written, which lets
 * a hash follow the file while it grows.
 */
export class FileWriter {
  private opened: Promise<number> | null = null;
  private closed = false;
  private queue: Buffer[] = [];
  private queued = 0;
  private inFlight = false;
  private waiters: (() => void)[] = [];
  private drained: (() => void)[] = [];
  private error: Error | null = null;
  private md5: Hash | null;
  private syncFd: number | null = null;
  private sha256: Hash | null;
  /** Bytes given to the writer. */
  accepted = 0;
  /** Bytes the file holds from `start` on. */
  durable = 0;

  constructor(
    private readonly path: string,
    private readonly opts: {
      start?: number;
      flags?: string;
      md5?: boolean;
      sha256?: boolean;
      /**
       * Each write done at once, on the calling thread: for a small file a
       * write into the page cache costs a fraction of handing it to a
       * thread and hearing back.
       */
      sync?: boolean;
      onDurable?: (bytes: number) => void;
    } = {},
  ) {
    this.md5 = opts.md5 ? createHash('md5') : null;
    this.sha256 = opts.sha256 ? createHash('sha256') : null;
  }

  /** Opens the file now (writes would open it anyway); fails as the open fails. */
  async ready(): Promise<void> {
    await this.fdOpen();
  }

  /** Queues the bytes; returns a promise when the caller should wait before giving more. */
  write(chunk: Buffer): Promise<void> | void {
    if (this.error) throw this.error;
    if (chunk.length === 0) return;
    if (this.opts.sync) return this.writeNow(chunk);
    this.md5?.update(chunk);
    this.sha256?.update(chunk);
    this.queue.push(chunk);
    this.queued += chunk.length;
    this.accepted += chunk.length;
    this.pump();
    if (this.queued > HIGH_WATER) return new Promise((ok) => this.waiters.push(ok));
  }

  private writeNow(chunk: Buffer): void {
    try {
      if (this.closed) throw new Error('the file is closed');
      this.syncFd ??= openSync(this.path, this.opts.flags ?? 'r+', 0o600);
      const written = writeSync(this.syncFd, chunk, 0, chunk.length, (this.opts.start ?? 0) + this.durable);
      if (written !== chunk.length) throw new Error(`short write: ${written} of ${chunk.length} bytes`);
    } catch (e) {
      this.error ??= e as Error;
      throw this.error;
    }
    this.md5?.update(chunk);
    this.sha256?.update(chunk);
    this.accepted += chunk.length;
    this.durable += chunk.length;
    this.opts.onDurable?.(this.durable);
  }

  /** Waits until everything given is on disk and closes the file; answers the MD5 and SHA-256 asked for. */
  async end(): Promise<{ size: number; md5: string | null; sha256: string | null }> {
    await new Promise<void>((ok) => {
      if (!this.inFlight && this.queue.length === 0) ok();
      else this.drained.push(ok);
    });
    if (this.error) {
      await this.closeFd();
      throw this.error;
    }
    await this.closeFd();
    return { size: this.durable, md5: this.md5 ? this.md5.digest('hex') : null, sha256: this.sha256 ? this.sha256.digest('hex') : null };
  }

  /** Stops writing; resolves once nothing more will reach the file. */
  async abort(): Promise<void> {
    if (!this.error) this.error = new Error('the write was stopped');
    this.queue = [];
    this.queued = 0;
    this.release();
    await new Promise<void>((ok) => {
      if (!this.inFlight) ok();
      else this.drained.push(ok);
    });
    await this.closeFd();
  }

  private fdOpen(): Promise<number> {
    this.opened ??= new Promise((ok, fail) =>
      open(this.path, this.opts.flags ?? 'r+', 0o600, (err, fd) => (err ? fail(err) : ok(fd))),
    );
    return this.opened;
  }

  private async closeFd(): Promise<void> {
    if (this.syncFd !== null && !this.closed) {
      this.closed = true;
      closeSync(this.syncFd);
      return;
    }
    if (!this.opened || this.closed) return;
    this.closed = true;
    const fd = await this.opened.catch(() => null);
    if (fd !== null) await new Promise<void>((ok) => close(fd, () => ok()));
  }

  private pump(): void {
    if (this.inFlight || this.queue.length === 0 || this.error) return;
    this.inFlight = true;
    const batch = this.queue;
    this.queue = [];
    const bytes = batch.reduce((n, b) => n + b.length, 0);
    const position = (this.opts.start ?? 0) + this.durable;
    this.fdOpen().then(
      (fd) =>
        writev(fd, batch, position, (err, written) => {
          this.inFlight = false;
          if (!err && written !== bytes) err = new Error(`short write: ${written} of ${bytes} bytes`);
          if (err) this.error ??= err;
          else if (!this.error) {
            this.durable += bytes;
            this.queued -= bytes;
            this.opts.onDurable?.(this.durable);
          }
          if (this.queued <= HIGH_WATER || this.error) this.release();
          if (this.queue.length > 0 && !this.error) this.pump();
          else if (this.queue.length === 0 || this.error) this.settle();
        }),
      (err: Error) => {
        this.inFlight = false;
        this.error ??= err;
        this.release();
        this.settle();
      },
    );
  }

  private release(): void {
    const w = this.waiters;
    this.waiters = [];
    for (const ok of w) ok();
  }

  private settle(): void {
    const d = this.drained;
    this.drained = [];
    for (const ok of d) ok();
  }
}
