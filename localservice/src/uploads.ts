import { randomBytes, randomUUID } from 'node:crypto';
import { closeSync, createReadStream, existsSync, mkdirSync, openSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { Assembly } from './assembly.ts';
import { type EntryRow, parseParent, validateName } from './drive.ts';
import { FileWriter } from './file-writer.ts';
import type { IncomingFile } from './incoming.ts';
import type { PartSink } from './http/multipart.ts';
import { HttpError, notFound, unprocessable } from './http/router.ts';
import type { Service } from './service.ts';
import { StorageError } from './storage.ts';
import type { PieceTarget } from './storage-thread.ts';

export type UploadMethod = 'chunked' | 's3-multipart' | 's3-direct' | 'direct';
export type Behavior = 'keep_both' | 'skip';

interface UploadRow {
  id: string;
  user_id: number;
  method: UploadMethod;
  filename: string;
  size: number;
  mime: string | null;
  parent_id: number | null;
  relative_path: string | null;
  behavior: Behavior;
  is_vault: number;
  checksum: string | null;
  piece_size: number;
  total_pieces: number;
  state: 'open' | 'finalizing' | 'expired';
  created_at: number;
  expires_at: number;
}

interface PieceRow {
  number: number;
  etag: string;
  size: number;
}

const UPLOAD_ID = /^[0-9a-f]{32}$/;
const API = '/api/client/v1/drive/upload';
/** Expired uploads are still answered with 410 for this long, then forgotten. */
const FORGET_AFTER_MS = 7 * 24 * 60 * 60 * 1000;
const SWEEP_EVERY_MS = 10_000;

/** The folder segments of a relative path ("a\\b/c" → ["a", "b", "c"]); each must be a valid name. */
export function pathSegments(value: unknown, field = 'relative_path'): string[] {
  if (value === undefined || value === null || value === '') return [];
  if (typeof value !== 'string') throw unprocessable(`The ${field} field must be text.`, { [field]: ['Must be text.'] });
  const segs = value.replace(/\\/g, '/').split('/').filter((s) => s.length > 0);
  for (const s of segs) validateName(s, field);
  return segs;
}

function sizeOf(value: unknown): number {
  const n = typeof value === 'string' && /^\d{1,16}$/.test(value) ? Number(value) : value;
  if (typeof n !== 'number' || !Number.isSafeInteger(n) || n < 0) throw unprocessable('The size field must be a whole number of bytes.', { size: ['Must be a whole number of bytes.'] });
  return n;
}

function behaviorOf(value: unknown): Behavior {
  if (value === undefined || value === null || value === '' || value === 'keep_both') return 'keep_both';
  if (value === 'skip') return 'skip';
  throw unprocessable('The behavior field must be "keep_both" or "skip".', { behavior: ['The selected behavior is invalid.'] });
}

function flag(value: unknown): boolean {
  return value === true || value === 1 || value === '1' || value === 'true';
}

/** One piece of an upload on its way to its place in the upload's file. */
export interface PieceReceive extends PartSink {
  /** The piece's length. */
  readonly expected: number;
  /** Checks that the whole piece arrived and records it; answers its ETag. */
  commit(): Promise<string>;
}

/** A piece the storage thread receives; `commit` and `discard` tell how its receive ended. */
export interface StoragePiece {
  target: PieceTarget;
  progress(bytes: number): void;
  commit(got: { size: number; md5: string; sha256: string | null }): Promise<string>;
  /** The error to answer with, when the way the receive failed names one. */
  discard(code: string | undefined): Error | null;
}

/** Errors in the form of the route a piece came through: object storage's XML or the service's JSON. */
interface PieceErrors {
  tooLong(expected: number): Error;
  short(expected: number, got: number): Error;
  gone(): Error;
  replaced(): Error;
}

const STORAGE_ERRORS = (n: number): PieceErrors => ({
  tooLong: () => new StorageError(413, 'EntityTooLarge', 'Your proposed upload exceeds the maximum allowed size'),
  short: (expected, got) => new StorageError(400, 'InvalidPart', `Part ${n} must be ${expected} bytes; ${got} arrived.`),
  gone: () => new StorageError(404, 'NoSuchUpload', 'The specified upload does not exist.'),
  replaced: () => new StorageError(409, 'OperationAborted', 'Another upload of this part took its place.'),
});

const CHUNK_ERRORS = (index: number): PieceErrors => ({
  tooLong: (expected) => unprocessable(`Chunk ${index} must be ${expected} bytes; more arrived.`, { chunk: ['Wrong size.'] }),
  short: (expected, got) => unprocessable(`Chunk ${index} must be ${expected} bytes; ${got} arrived.`, { chunk: ['Wrong size.'] }),
  gone: () => notFound('Upload not found.'),
  replaced: () => new HttpError(409, 'Another upload of this chunk took its place.'),
});

/**
 * Uploads in the modes the clients know: chunks through the service,
 * multipart and direct PUTs to object storage through pre-signed URLs, and
 * the single-request form. Every piece is written straight to its place in
 * one file per upload while that file is hashed, so finishing an upload
 * moves the file into the store instead of reading and copying it again.
 * Unfinished uploads can be resumed until they expire.
 */
export class Uploads {
  private root: string;
  private assemblies = new Map<string, Assembly>();
  /**
   * Uploads a finalize is completing now. Kept in memory, not in the record:
   * a finalize cut off by a kill of the service then leaves an upload that can
   * be finalized again, where a stored claim kept it "being completed" for good.
   */
  private finalizing = new Set<string>();
  private sweptAt = 0;

  constructor(private service: Service) {
    this.root = join(service.dataDir, 'uploads');
    mkdirSync(this.root, { recursive: true, mode: 0o700 });
  }

  private get settings() {
    return this.service.settings.uploads;
  }

  /**
   * The one file of an upload, straight in the uploads folder: a folder per
   * upload cost a mkdir and an rmdir, more than the rest of a small upload's
   * file work together. (An upload left in the older layout, a folder of its
   * own, has no file here and is answered as expired.)
   */
  private dataFile(id: string): string {
    if (!UPLOAD_ID.test(id)) throw new Error('invalid upload id');
    return join(this.root, `${id}.data`);
  }

  /** Removes what an upload left in the uploads folder, in this layout or the older one. */
  private removeFiles(id: string): void {
    rmSync(this.dataFile(id), { force: true });
    if (existsSync(join(this.root, id))) rmSync(join(this.root, id), { recursive: true, force: true });
  }

  /** The upload's file and what is known of its pieces, made from the records after a restart. */
  private assembly(row: UploadRow): Assembly {
    let a = this.assemblies.get(row.id);
    if (!a) {
      const first = row.method === 'chunked' ? 0 : 1;
      a = new Assembly(this.service.hasher, this.dataFile(row.id), row.size, row.piece_size, this.pieces(row.id).map((p) => p.number - first));
      this.assemblies.set(row.id, a);
    }
    return a;
  }

  private dropAssembly(id: string): void {
    const a = this.assemblies.get(id);
    this.assemblies.delete(id);
    a?.close();
  }

  clear(): void {
    for (const id of [...this.assemblies.keys()]) this.dropAssembly(id);
    rmSync(this.root, { recursive: true, force: true });
    mkdirSync(this.root, { recursive: true, mode: 0o700 });
  }

  private row(id: unknown): UploadRow | undefined {
    if (typeof id !== 'string' || !UPLOAD_ID.test(id)) return undefined;
    return this.service.db.prepare('SELECT * FROM uploads WHERE id = ?').get(id) as UploadRow | undefined;
  }

  /** An open upload of the user; 404 when unknown (or someone else's), 410 once expired. */
  private open(userId: number | null, id: unknown): UploadRow {
    const row = this.row(id);
    if (!row || (userId !== null && row.user_id !== userId)) throw notFound('Upload not found.');
    // An upload whose file is missing (kept in an older layout, or removed) cannot be completed.
    if (row.state === 'expired' || row.expires_at <= Date.now() || !existsSync(this.dataFile(row.id))) {
      this.expire(row);
      throw new HttpError(410, 'The upload has expired. Start it again.');
    }
    return row;
  }

  private expire(row: UploadRow): void {
    this.dropAssembly(row.id);
    this.removeFiles(row.id);
    this.service.db.prepare("UPDATE uploads SET state = 'expired' WHERE id = ?").run(row.id);
    this.service.db.prepare('DELETE FROM upload_pieces WHERE upload_id = ?').run(row.id);
  }

  /** Drops an upload's record and what it left. */
  private forget(id: string): void {
    this.dropAssembly(id);
    this.removeFiles(id);
    this.service.db.prepare('DELETE FROM uploads WHERE id = ?').run(id);
  }

  /** Drops the pieces of expired uploads, so that abandoned uploads do not fill the disk. */
  sweep(): void {
    const t = Date.now();
    this.sweptAt = t;
    const stale = this.service.db.prepare("SELECT * FROM uploads WHERE state != 'expired' AND expires_at <= ?").all(t) as UploadRow[];
    for (const r of stale) this.expire(r);
    this.service.db.prepare("DELETE FROM uploads WHERE state = 'expired' AND expires_at <= ?").run(t - FORGET_AFTER_MS);
  }

  /** Test hook: makes one upload (or every open one) expire now. */
  expireNow(id?: string): number {
    const rows = (id ? [this.row(id)].filter(Boolean) : this.service.db.prepare("SELECT * FROM uploads WHERE state = 'open'").all()) as UploadRow[];
    for (const r of rows) {
      this.service.db.prepare('UPDATE uploads SET expires_at = ? WHERE id = ?').run(Date.now() - 1, r.id);
      this.expire(r);
    }
    return rows.length;
  }

  list(): Record<string, unknown>[] {
    const rows = this.service.db.prepare('SELECT * FROM uploads ORDER BY created_at').all() as UploadRow[];
    return rows.map((r) => ({ id: r.id, user_id: r.user_id, method: r.method, filename: r.filename, size: r.size, state: this.stateOf(r), pieces: this.pieces(r.id).length }));
  }

  /** 'finalizing' while a finalize runs; a claim stored by an older service (its finalize was cut off) counts as open. */
  private stateOf(row: UploadRow): UploadRow['state'] {
    if (row.state === 'expired') return 'expired';
    return this.finalizing.has(row.id) ? 'finalizing' : 'open';
  }

  private pieces(id: string): PieceRow[] {
    return this.service.db.prepare('SELECT number, etag, size FROM upload_pieces WHERE upload_id = ? ORDER BY number').all(id) as PieceRow[];
  }

  private expectedSize(row: UploadRow, n: number): number {
    if (row.method === 's3-direct' || row.method === 'direct') return row.size;
    // Multipart parts count from 1, chunks from 0; both cover piece_size bytes each.
    const index = row.method === 's3-multipart' ? n - 1 : n;
    return Math.max(0, Math.min(row.piece_size, row.size - index * row.piece_size));
  }

  /** Which mode this client is offered: the extension knows no multipart, the web client no "direct". */
  private chooseMethod(size: number, isExtension: boolean): UploadMethod {
    const mode = this.settings.mode;
    if (mode === 'auto') {
      if (size <= this.settings.direct_max) return 's3-direct';
      return isExtension ? 'chunked' : 's3-multipart';
    }
    if (mode === 's3-multipart' && isExtension) return 'chunked';
    if (mode === 'direct' && !isExtension) return 's3-direct';
    return mode;
  }

  private assertVaultOpen(userId: number, vault: boolean): void {
    if (vault && !this.service.drive.vaultOpen(userId)) throw new HttpError(403, 'The vault is locked.');
  }

  /** Where the file goes and whether a same-named entry is already there. */
  private resolveTarget(userId: number, parentId: number | null, vault: boolean, folders: string[], name: string) {
    this.service.drive.checkTarget(userId, parentId, vault);
    const folder = this.service.drive.findFolderPath(userId, parentId, vault, folders);
    const taken = folder !== undefined && this.service.drive.nameTaken(userId, folder, vault, name);
    return { folder, taken };
  }

  private storeEntry(userId: number, row: Pick<UploadRow, 'filename' | 'mime' | 'parent_id' | 'is_vault'>, folders: string[], stored: { hash: string; size: number }): EntryRow {
    const drive = this.service.drive;
    const vault = row.is_vault === 1;
    const folderId = drive.ensureFolderPath(userId, row.parent_id, vault, folders);
    return drive.createFile(userId, { name: row.filename, parentId: folderId, stored, mime: row.mime, vault, collision: 'keep_both' });
  }

  init(userId: number, body: Record<string, unknown>): Record<string, unknown> {
    // Now and then, not at every init: an expired upload met before a sweep is refused (and dropped) when it is used.
    if (Date.now() - this.sweptAt >= SWEEP_EVERY_MS) this.sweep();
    const filename = validateName(body.filename, 'filename');
    const size = sizeOf(body.size);
    const mime = typeof body.mime === 'string' && body.mime ? body.mime : null;
    const parentId = parseParent(body.parent_id);
    const vault = flag(body.is_vault);
    // The extension sends no behaviour; the web client always does.
    const isExtension = body.behavior === undefined;
    const behavior = behaviorOf(body.behavior);
    const folders = pathSegments(body.relative_path);
    let checksum: string | null = null;
    if (body.checksum !== undefined && body.checksum !== null && body.checksum !== '') {
      if (typeof body.checksum !== 'string' || !/^[0-9a-fA-F]{64}$/.test(body.checksum)) {
        throw unprocessable('The checksum must be a SHA-256 in hexadecimal.', { checksum: ['Must be 64 hexadecimal digits.'] });
      }
      checksum = body.checksum.toLowerCase();
    }
    this.assertVaultOpen(userId, vault);
    const { taken } = this.resolveTarget(userId, parentId, vault, folders, filename);
    if (behavior === 'skip' && taken) return { skipped: true, message: `"${filename}" already exists.` };

    if (checksum) {
      const known = this.service.db
        .prepare('SELECT hash, size FROM entries WHERE user_id = ? AND hash = ? AND is_folder = 0 AND size = ? LIMIT 1')
        .get(userId, checksum, size) as { hash: string; size: number } | undefined;
      if (known && this.service.objects.has(known.hash)) {
        const entry = this.storeEntry(userId, { filename, mime, parent_id: parentId, is_vault: vault ? 1 : 0 }, folders, known);
        return { deduplicated: true, entry: this.service.drive.presentOne(entry, userId) };
      }
    }

    const method = this.chooseMethod(size, isExtension);
    const pieceSize = method === 's3-multipart' ? this.settings.part_size : method === 'chunked' ? this.settings.chunk_size : Math.max(size, 1);
    const total = method === 's3-multipart' || method === 'chunked' ? Math.ceil(size / pieceSize) : 1;
    // 122 random bits from the runtime's pool: a call of its own to the system's generator cost more than the rest of the id.
    const id = randomUUID().replace(/-/g, '');
    const t = Date.now();
    this.service.db
      .prepare(
        `INSERT INTO uploads (id, user_id, method, filename, size, mime, parent_id, relative_path, behavior, is_vault, checksum, piece_size, total_pieces, created_at, expires_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      )
      .run(id, userId, method, filename, size, mime, parentId, folders.length ? folders.join('/') : null, behavior, vault ? 1 : 0, checksum, pieceSize, total, t, t + this.settings.session_ttl_ms);
    // Pieces fill the file in at their places; once all are in, it has its full length.
    closeSync(openSync(this.dataFile(id), 'wx', 0o600));

    const base = this.service.baseUrl() + API;
    if (method === 'chunked') {
      return {
        method,
        upload_id: id,
        chunkSize: pieceSize,
        total_chunks: total,
        endpoints: { upload: `${base}/chunk`, finalize: `${base}/finalize`, status: `${base}/status`, abort: `${base}/abort` },
      };
    }
    if (method === 's3-multipart') {
      return {
        method,
        upload_id: id,
        partSize: pieceSize,
        total_parts: total,
        endpoints: { part: `${base}/part`, finalize: `${base}/finalize`, status: `${base}/status`, abort: `${base}/abort` },
      };
    }
    return {
      method,
      upload_id: id,
      url: this.service.storage.presign('PUT', `/storage/uploads/${id}/direct`, this.settings.url_ttl_ms),
      headers: {},
    };
  }

  status(userId: number, id: unknown): Record<string, unknown> {
    const row = this.open(userId, id);
    const pieces = this.pieces(row.id);
    if (row.method === 's3-multipart') {
      return {
        upload_id: row.id,
        method: row.method,
        completed_parts: pieces.map((p) => ({ part_number: p.number, etag: p.etag, size: p.size })),
        part_size: row.piece_size,
        total_parts: row.total_pieces,
      };
    }
    if (row.method === 'chunked') {
      return { upload_id: row.id, method: row.method, uploaded_chunks: pieces.map((p) => p.number), chunk_size: row.piece_size, total_chunks: row.total_pieces };
    }
    return { upload_id: row.id, method: row.method, uploaded: pieces.length > 0 };
  }

  partUrl(userId: number, id: unknown, partNumber: unknown): Record<string, unknown> {
    const row = this.open(userId, id);
    if (row.method !== 's3-multipart') throw unprocessable('This upload does not take parts.');
    const n = Number(partNumber);
    if (!Number.isSafeInteger(n) || n < 1 || n > row.total_pieces) {
      throw unprocessable(`The part_number must be 1 to ${row.total_pieces}.`, { part_number: ['Out of range.'] });
    }
    return {
      part_number: n,
      url: this.service.storage.presign('PUT', `/storage/uploads/${row.id}/parts/${n}`, this.settings.url_ttl_ms),
      headers: {},
    };
  }

  /** Where piece `n` (a part number, a chunk index, or 1 for a direct upload) sits, counted from 0. */
  private pieceIndex(row: UploadRow, n: number): number {
    return row.method === 'chunked' ? n : n - 1;
  }

  /**
   * Starts keeping the records of piece `n` while its bytes are written to
   * its place. A piece sent again loses its record first (its old bytes are
   * being overwritten); an unfinished receive of the same piece is stopped
   * (`stop` ends it and resolves once it writes no more), the newer one
   * takes its place.
   */
  private async trackPiece(row: UploadRow, n: number, stop: () => Promise<void>, errors: PieceErrors) {
    const asm = this.assembly(row);
    const k = this.pieceIndex(row, n);
    const expected = this.expectedSize(row, n);
    // Only a piece whose bytes are all in can have a record (a first PUT of a piece has none to lose).
    if (asm.complete(k)) this.service.db.prepare('DELETE FROM upload_pieces WHERE upload_id = ? AND number = ?').run(row.id, n);
    let settled = false;
    const receive = { stop };
    const settle = (complete: boolean, sha256: string | null = null) => {
      if (settled) return;
      settled = true;
      asm.settle(k, receive, complete, sha256);
    };
    await asm.begin(k, receive);
    return {
      /** Bytes [0, bytes) of the piece are written. */
      progress: (bytes: number) => asm.progress(k, receive, bytes),
      /** The receive ended without a whole piece. */
      discard: () => settle(false),
      /** Records the piece once all its bytes are written; answers its ETag. */
      record: (got: { size: number; md5: string | null; sha256: string | null }): string => {
        try {
          if (got.size !== expected) throw errors.short(expected, got.size);
          // Every way an upload ends (finalized, aborted, expired, cleared) drops its assembly first.
          if (this.finalizing.has(row.id) || this.assemblies.get(row.id) !== asm) throw errors.gone();
          if (!asm.owns(k, receive)) throw errors.replaced();
          // Chunks are answered without an ETag, so theirs need not cost a hash.
          const etag = got.md5 ?? randomBytes(16).toString('hex');
          this.service.db
            .prepare('INSERT INTO upload_pieces (upload_id, number, etag, size) VALUES (?, ?, ?, ?) ON CONFLICT(upload_id, number) DO UPDATE SET etag = excluded.etag, size = excluded.size')
            .run(row.id, n, etag, got.size);
          settle(true, got.sha256);
          return etag;
        } catch (e) {
          settle(false);
          throw e;
        }
      },
    };
  }

  /** Piece `n` of a chunked upload, received by this thread straight into its place. */
  private async beginPiece(row: UploadRow, n: number, opts: { stop: () => void; errors: PieceErrors }): Promise<PieceReceive> {
    const asm = this.assembly(row);
    const k = this.pieceIndex(row, n);
    const expected = this.expectedSize(row, n);
    const small = asm.hashesInline;
    let piece: Awaited<ReturnType<Uploads['trackPiece']>> | null = null;
    const writer = new FileWriter(asm.file, { start: asm.startOf(k), sha256: small, sync: small, onDurable: (bytes) => piece?.progress(bytes) });
    piece = await this.trackPiece(
      row,
      n,
      async () => {
        opts.stop();
        await writer.abort();
      },
      opts.errors,
    );
    const tracked = piece;
    // The upload's file is gone when the upload was aborted or expired meanwhile.
    const mapped = (e: unknown) => ((e as { code?: string }).code === 'ENOENT' ? opts.errors.gone() : e);
    let ended: { size: number; md5: string | null; sha256: string | null } | null = null;
    const end = async () => {
      try {
        ended ??= await writer.end();
      } catch (e) {
        tracked.discard();
        throw mapped(e);
      }
      return ended;
    };
    return {
      expected,
      write: (chunk: Buffer) => {
        if (writer.accepted + chunk.length > expected) throw opts.errors.tooLong(expected);
        try {
          return writer.write(chunk);
        } catch (e) {
          throw mapped(e);
        }
      },
      end: async () => {
        await end();
      },
      commit: async () => tracked.record(await end()),
      discard: async () => {
        tracked.discard();
        await writer.abort();
      },
    };
  }

  /**
   * A PUT to object storage whose bytes the storage thread writes: checked
   * and placed here, and recorded here once the thread has written them all.
   */
  async beginStoragePiece(id: string, part: number | null, declared: number, stop: () => Promise<void>): Promise<StoragePiece> {
    const row = this.storageRow(id);
    const n = part ?? 1;
    if (part === null) {
      if (row.method !== 's3-direct' && row.method !== 'direct') throw new StorageError(400, 'InvalidRequest', 'This upload is not a direct upload.');
    } else if (row.method !== 's3-multipart' || n < 1 || n > row.total_pieces) throw new StorageError(400, 'InvalidPart', 'No such part of this upload.');
    const errors = STORAGE_ERRORS(n);
    const expected = this.expectedSize(row, n);
    if (Number.isFinite(declared) && declared > expected) throw errors.tooLong(expected);
    const asm = this.assembly(row);
    const k = this.pieceIndex(row, n);
    const piece = await this.trackPiece(row, n, stop, errors);
    return {
      target: { file: asm.file, start: asm.startOf(k), expected, inline: asm.hashesInline },
      progress: piece.progress,
      commit: async (got) => {
        piece.progress(got.size);
        return piece.record(got);
      },
      discard: (code) => {
        piece.discard();
        // The upload's file is gone when the upload was aborted or expired meanwhile.
        return code === 'ENOENT' ? errors.gone() : null;
      },
    };
  }

  private storageRow(id: string): UploadRow {
    try {
      const row = this.open(null, id);
      if (this.stateOf(row) !== 'open') throw new StorageError(409, 'InvalidRequest', 'The upload is being completed.');
      return row;
    } catch (e) {
      if (e instanceof HttpError) throw new StorageError(e.status === 410 ? 404 : e.status, 'NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
      throw e;
    }
  }

  /**
   * Opens chunk `indexText` of a chunked upload for the chunk form, once the
   * form's `upload_id` and `index` fields are known; the chunk's bytes then
   * go straight to their place. `stop` ends the request when a newer send
   * of the same chunk replaces it.
   */
  async openChunk(userId: number, id: unknown, indexText: unknown, stop: () => void): Promise<PieceReceive> {
    const row = this.open(userId, id);
    if (row.method !== 'chunked') throw unprocessable('This upload does not take chunks.');
    if (this.stateOf(row) !== 'open') throw new HttpError(409, 'The upload is being completed.');
    const index = typeof indexText === 'string' && /^\d{1,9}$/.test(indexText) ? Number(indexText) : NaN;
    if (!Number.isSafeInteger(index) || index < 0 || index >= row.total_pieces) {
      throw unprocessable(`The index must be 0 to ${row.total_pieces - 1}.`, { index: ['Out of range.'] });
    }
    return this.beginPiece(row, index, { stop, errors: CHUNK_ERRORS(index) });
  }

  /** A chunk whose form named the upload only after the chunk's bytes: moved to its place from where it waited. */
  async placeChunk(userId: number, id: unknown, indexText: unknown, waited: string, stop: () => void): Promise<PieceReceive> {
    const piece = await this.openChunk(userId, id, indexText, stop);
    try {
      for await (const chunk of createReadStream(waited)) await piece.write(chunk as Buffer);
      await piece.end();
    } catch (e) {
      await piece.discard();
      throw e;
    }
    return piece;
  }

  /** Checks that every piece is there (and, for multipart, that the client's list names them exactly). */
  private checkComplete(row: UploadRow, body: Record<string, unknown>): PieceRow[] {
    const pieces = this.pieces(row.id);
    const have = new Map(pieces.map((p) => [p.number, p]));
    const first = row.method === 's3-multipart' ? 1 : 0;
    const wanted = row.method === 's3-multipart' || row.method === 'chunked' ? Array.from({ length: row.total_pieces }, (_, i) => i + first) : [1];
    const missing = wanted.filter((n) => !have.has(n));
    if (row.method === 's3-multipart') {
      const list = body.parts;
      if (!Array.isArray(list)) throw unprocessable('The parts field is required for a multipart upload.', { parts: ['The parts field is required.'] });
      const given = list.map((p) => {
        const o = (p ?? {}) as Record<string, unknown>;
        return { n: Number(o.part_number), etag: typeof o.etag === 'string' ? o.etag.replace(/"/g, '') : '' };
      });
      const problems: string[] = [];
      if (given.length !== wanted.length) problems.push(`${wanted.length} parts were expected, ${given.length} were listed`);
      given.forEach((g, i) => {
        if (g.n !== i + 1) problems.push(`entry ${i + 1} names part ${Number.isFinite(g.n) ? g.n : '?'}`);
        else if (!have.has(g.n)) problems.push(`part ${g.n} was never uploaded`);
        else if (have.get(g.n)!.etag !== g.etag) problems.push(`part ${g.n} has another ETag`);
      });
      if (problems.length) throw unprocessable(`The part list does not match the uploaded parts: ${problems.slice(0, 5).join('; ')}.`, { parts: problems });
    }
    if (missing.length) {
      const what = row.method === 'chunked' ? 'Chunks' : 'Parts';
      throw unprocessable(row.method === 'chunked' || row.method === 's3-multipart' ? `${what} missing: ${missing.slice(0, 20).join(', ')}.` : 'The file has not been uploaded yet.');
    }
    return wanted.map((n) => have.get(n)!);
  }

  async finalize(userId: number, body: Record<string, unknown>): Promise<Record<string, unknown>> {
    const row = this.open(userId, body.upload_id);
    if (this.stateOf(row) === 'finalizing') throw new HttpError(409, 'The upload is already being completed.');
    this.checkComplete(row, body);
    const folders = row.relative_path ? row.relative_path.split('/') : [];
    const vault = row.is_vault === 1;
    this.assertVaultOpen(userId, vault);
    const skipped = () => {
      this.forget(row.id);
      return { skipped: true, message: `"${row.filename}" already exists.` };
    };
    if (row.behavior === 'skip' && this.resolveTarget(userId, row.parent_id, vault, folders, row.filename).taken) return skipped();
    // Claimed before the first wait, so a second finalize of the same upload cannot run alongside.
    this.finalizing.add(row.id);
    try {
      return await this.complete(userId, row, folders, skipped);
    } finally {
      this.finalizing.delete(row.id);
    }
  }

  /** The rest of a finalize, under its claim: the hash, the checks, then the entry. */
  private async complete(userId: number, row: UploadRow, folders: string[], skipped: () => Record<string, unknown>): Promise<Record<string, unknown>> {
    const vault = row.is_vault === 1;
    const asm = this.assembly(row);
    if (asm.busy) throw new HttpError(409, 'Pieces of the upload are still being received.');
    const hash = await asm.digest();
    if (row.checksum && row.checksum !== hash) {
      this.forget(row.id);
      throw unprocessable('The uploaded content does not match its checksum.');
    }
    let entry: EntryRow | null;
    try {
      // The name is checked again in the transaction that adds the entry: uploads of one
      // name finishing at the same time would otherwise all pass the check above.
      // What holds on a kill of the service: the bytes are renamed into the store
      // before the one transaction that adds their entry and drops the upload commits,
      // so an answered upload is on disk with its entry, and no entry is ever without
      // its bytes (an upload cut off in between is answered as expired, to start again).
      entry = this.service.db.transaction(() => {
        if (row.behavior === 'skip' && this.resolveTarget(userId, row.parent_id, vault, folders, row.filename).taken) return null;
        this.service.objects.adopt(asm.file, hash);
        const stored = this.storeEntry(userId, row, folders, { hash, size: row.size });
        this.service.db.prepare('DELETE FROM uploads WHERE id = ?').run(row.id);
        return stored;
      })();
    } catch (e) {
      this.releaseIfUnused(hash);
      throw e;
    }
    if (!entry) return skipped();
    this.dropAssembly(row.id);
    return this.service.drive.presentOne(entry, userId);
  }

  private releaseIfUnused(hash: string): void {
    if (!this.service.db.prepare('SELECT 1 FROM entries WHERE hash = ? LIMIT 1').get(hash)) this.service.objects.remove(hash);
  }

  abort(userId: number, id: unknown): Record<string, unknown> {
    const row = this.row(id);
    if (!row || row.user_id !== userId) throw notFound('Upload not found.');
    this.forget(row.id);
    return { success: true, upload_id: row.id };
  }

  /** The single-request form, for files up to the configured limit. */
  async single(
    userId: number,
    fields: { name: string | null; file: IncomingFile; mime: string | null; parentId: unknown; relativePath: unknown; behavior: unknown; vault: unknown },
  ): Promise<Record<string, unknown>> {
    if (fields.file.size > this.settings.single_max) throw new HttpError(413, `Files above ${this.settings.single_max} bytes must be uploaded in parts.`);
    const filename = validateName(fields.name, 'file');
    const parentId = parseParent(fields.parentId);
    const vault = flag(fields.vault);
    const behavior = behaviorOf(fields.behavior);
    // Here the relative path names the file too; its folder part decides the folder.
    const folders = pathSegments(fields.relativePath).slice(0, -1);
    this.assertVaultOpen(userId, vault);
    const skipped = { skipped: true, message: `"${filename}" already exists.` };
    if (behavior === 'skip' && this.resolveTarget(userId, parentId, vault, folders, filename).taken) return skipped;
    const hash = await fields.file.digest();
    const drive = this.service.drive;
    const mime = fields.mime && fields.mime !== 'application/octet-stream' ? fields.mime : null;
    let entry: EntryRow | null;
    try {
      entry = this.service.db.transaction(() => {
        if (behavior === 'skip' && this.resolveTarget(userId, parentId, vault, folders, filename).taken) return null;
        const folderId = drive.ensureFolderPath(userId, parentId, vault, folders);
        const stored = fields.file.adopt(hash);
        return drive.createFile(userId, { name: filename, parentId: folderId, stored, mime, vault, collision: 'keep_both' });
      })();
    } catch (e) {
      this.releaseIfUnused(hash);
      throw e;
    }
    if (!entry) return skipped;
    return { data: drive.presentOne(entry, userId) };
  }
}
