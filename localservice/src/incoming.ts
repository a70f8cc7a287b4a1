import { rmSync } from 'node:fs';
import { FileWriter } from './file-writer.ts';
import type { HashJob, Hasher } from './hasher.ts';
import type { PartSink } from './http/multipart.ts';
import type { ObjectStore } from './objects.ts';

/**
 * A file arriving in one piece (a form's file field): written to a private
 * name in the object store's folder and hashed while it arrives, then
 * renamed into the store under its hash, or removed.
 */
export class IncomingFile implements PartSink {
  readonly path: string;
  private writer: FileWriter;
  private job: HashJob;
  private done = false;
  size = 0;

  constructor(
    private readonly objects: ObjectStore,
    hasher: Hasher,
    private readonly limit: { maxBytes: number; tooLarge: () => Error } | null = null,
  ) {
    this.path = objects.incomingPath();
    this.job = hasher.start(this.path);
    this.writer = new FileWriter(this.path, { flags: 'wx', onDurable: (n) => this.job.extend(n) });
  }

  write(chunk: Buffer): Promise<void> | void {
    if (this.limit && this.writer.accepted + chunk.length > this.limit.maxBytes) throw this.limit.tooLarge();
    return this.writer.write(chunk);
  }

  async end(): Promise<void> {
    // An empty part never writes, so the file is made here.
    await this.writer.ready();
    this.size = (await this.writer.end()).size;
  }

  /** The SHA-256 of the complete file. */
  digest(): Promise<string> {
    return this.job.finish(this.size);
  }

  /** Moves the file into the store under its hash (synchronous, so it can join a check-and-insert). */
  adopt(hash: string): { hash: string; size: number } {
    this.objects.adopt(this.path, hash);
    this.done = true;
    return { hash, size: this.size };
  }

  async discard(): Promise<void> {
    if (this.done) return;
    this.done = true;
    this.job.cancel();
    await this.writer.abort();
    rmSync(this.path, { force: true });
  }
}
