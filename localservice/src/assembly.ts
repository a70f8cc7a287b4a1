import type { HashJob, Hasher } from './hasher.ts';

/** Moves a hash along once this much more of the file is in place (and at the end). */
const EXTEND_STEP = 1024 * 1024;
/**
 * A file of one piece up to this size is hashed by its receive while the
 * bytes pass (a fraction of a millisecond), not by a hashing thread: handing
 * a small file to a thread and hearing back cost more than the hash.
 */
const INLINE_HASH_MAX = 256 * 1024;

interface Receiving {
  /** Ends the receive and resolves once it writes no more. */
  stop(): Promise<void>;
}

/**
 * The bytes of one open upload: every piece is written straight to its
 * place in one file, so that finishing the upload is a rename, and the
 * file's SHA-256 follows the written prefix while pieces arrive in any
 * order. Pieces are counted from 0 here (chunk indexes; part numbers less 1).
 *
 * The hash only ever reads bytes that are final: a piece written again over
 * bytes it has read starts it over.
 */
export class Assembly {
  /** Bytes of each piece on disk, from the piece's start. */
  private have: number[];
  private receiving = new Map<number, Receiving>();
  private job: HashJob | null = null;
  /** The piece that holds the hash's next byte. */
  private frontier = 0;
  private closed = false;
  /** The SHA-256 the receive that wrote the whole file worked out on the way. */
  private inline: string | null = null;

  constructor(
    private readonly hasher: Hasher,
    readonly file: string,
    readonly size: number,
    readonly pieceSize: number,
    complete: number[],
  ) {
    this.have = Array.from({ length: this.count }, () => 0);
    for (const k of complete) if (k >= 0 && k < this.count) this.have[k] = this.lengthOf(k);
  }

  get count(): number {
    return Math.max(1, Math.ceil(this.size / this.pieceSize));
  }

  startOf(k: number): number {
    return k * this.pieceSize;
  }

  lengthOf(k: number): number {
    return Math.max(0, Math.min(this.pieceSize, this.size - k * this.pieceSize));
  }

  /** Whether all bytes of piece `k` are on disk (every recorded piece is). */
  complete(k: number): boolean {
    return this.have[k] >= this.lengthOf(k);
  }

  /** Whether a receive hashes what it writes and hands the digest to `settle` (a small file of one piece). */
  get hashesInline(): boolean {
    return this.count === 1 && this.size <= INLINE_HASH_MAX;
  }

  /**
   * A piece begins to be written. An unfinished receive of the same piece is
   * stopped first: the newer attempt replaces it.
   */
  async begin(k: number, receive: Receiving): Promise<void> {
    if (this.closed) return;
    const older = this.receiving.get(k);
    this.receiving.set(k, receive);
    this.have[k] = 0;
    this.inline = null;
    if (k < this.frontier) this.frontier = k;
    if (this.job && this.startOf(k) < this.job.extent) this.restartHash();
    if (older) await older.stop();
  }

  /** Whether `receive` is still the one writing piece `k`. */
  owns(k: number, receive: Receiving): boolean {
    return !this.closed && this.receiving.get(k) === receive;
  }

  /** Bytes [start, start + bytes) of piece `k` are on disk. */
  progress(k: number, receive: Receiving, bytes: number): void {
    if (!this.owns(k, receive)) return;
    this.have[k] = bytes;
    this.advance(false);
  }

  /**
   * The receive of piece `k` is over; `complete` when all its bytes arrived,
   * with their SHA-256 when the receive hashed them.
   */
  settle(k: number, receive: Receiving, complete: boolean, sha256: string | null = null): void {
    if (!this.owns(k, receive)) return;
    this.receiving.delete(k);
    if (complete && sha256 && this.hashesInline) this.inline = sha256;
    if (!complete) {
      this.have[k] = Math.max(0, Math.min(this.have[k], this.lengthOf(k) - 1));
      if (k < this.frontier) this.frontier = k;
    }
    this.advance(true);
  }

  get busy(): boolean {
    return this.receiving.size > 0;
  }

  /** The SHA-256 of the whole file; every piece must be complete. */
  async digest(): Promise<string> {
    if (this.closed) throw new Error('the upload is gone');
    if (this.busy) throw new Error('pieces are still being received');
    // Known unless the service restarted since the file was written: then a thread reads it.
    if (this.inline) return this.inline;
    this.job ??= this.hasher.start(this.file);
    this.job.extend(this.contiguous());
    return this.job.finish(this.size);
  }

  /**
   * The upload is gone: the hash stops and nothing more is tracked. Receives
   * under way run on into the removed file and are refused when they finish.
   */
  close(): void {
    this.closed = true;
    this.receiving.clear();
    this.job?.cancel();
    this.job = null;
  }

  private restartHash(): void {
    this.job?.cancel();
    this.job = null;
    this.frontier = 0;
  }

  /** The end of the file's prefix that is on disk. */
  private contiguous(): number {
    while (this.frontier < this.count && this.have[this.frontier] >= this.lengthOf(this.frontier)) this.frontier++;
    if (this.frontier >= this.count) return this.size;
    return this.startOf(this.frontier) + this.have[this.frontier];
  }

  private advance(force: boolean): void {
    if (this.hashesInline) return;
    const end = this.contiguous();
    const from = this.job?.extent ?? 0;
    if (end <= from) return;
    if (!force && end - from < EXTEND_STEP && end < this.size) return;
    this.job ??= this.hasher.start(this.file);
    this.job.extend(end);
  }
}
