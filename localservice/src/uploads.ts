import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import type { IncomingMessage } from 'node:http';
import { join } from 'node:path';
import { type EntryRow, parseParent, validateName } from './drive.ts';
import { HttpError, notFound, unprocessable } from './http/router.ts';
import type { Service } from './service.ts';
import { receiveBody, StorageError } from './storage.ts';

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

/**
 * Uploads in the modes the clients know: chunks through the service,
 * multipart and direct PUTs to object storage through pre-signed URLs, and
 * the single-request form. Pieces wait in the data directory until the
 * upload is finalized; unfinished uploads can be resumed until they expire.
 */
export class Uploads {
  private root: string;

  constructor(private service: Service) {
    this.root = join(service.dataDir, 'uploads');
    mkdirSync(this.root, { recursive: true, mode: 0o700 });
  }

  private get settings() {
    return this.service.settings.uploads;
  }

  private dirOf(id: string): string {
    if (!UPLOAD_ID.test(id)) throw new Error('invalid upload id');
    return join(this.root, id);
  }

  private pieceFile(id: string, n: number): string {
    return join(this.dirOf(id), `piece-${n}`);
  }

  clear(): void {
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
    if (row.state === 'expired' || row.expires_at <= Date.now()) {
      this.expire(row);
      throw new HttpError(410, 'The upload has expired. Start it again.');
    }
    return row;
  }

  private expire(row: UploadRow): void {
    rmSync(this.dirOf(row.id), { recursive: true, force: true });
    this.service.db.prepare("UPDATE uploads SET state = 'expired' WHERE id = ?").run(row.id);
    this.service.db.prepare('DELETE FROM upload_pieces WHERE upload_id = ?').run(row.id);
  }

  private forget(id: string): void {
    rmSync(this.dirOf(id), { recursive: true, force: true });
    this.service.db.prepare('DELETE FROM uploads WHERE id = ?').run(id);
  }

  /** Drops the pieces of expired uploads, so that abandoned uploads do not fill the disk. */
  sweep(): void {
    const t = Date.now();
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
    return rows.map((r) => ({ id: r.id, user_id: r.user_id, method: r.method, filename: r.filename, size: r.size, state: r.state, pieces: this.pieces(r.id).length }));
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
    this.sweep();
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
    const id = randomBytes(16).toString('hex');
    const t = Date.now();
    this.service.db
      .prepare(
        `INSERT INTO uploads (id, user_id, method, filename, size, mime, parent_id, relative_path, behavior, is_vault, checksum, piece_size, total_pieces, created_at, expires_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      )
      .run(id, userId, method, filename, size, mime, parentId, folders.length ? folders.join('/') : null, behavior, vault ? 1 : 0, checksum, pieceSize, total, t, t + this.settings.session_ttl_ms);
    mkdirSync(this.dirOf(id), { recursive: true, mode: 0o700 });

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

  private async receivePiece(row: UploadRow, n: number, req: IncomingMessage, dropAt: number | undefined): Promise<string> {
    const expected = this.expectedSize(row, n);
    const tmp = `${this.pieceFile(row.id, n)}.${randomBytes(4).toString('hex')}.tmp`;
    const got = await receiveBody(req, tmp, { maxBytes: expected, dropAt });
    if (got.size !== expected) {
      rmSync(tmp, { force: true });
      throw new StorageError(400, 'InvalidPart', `Part ${n} must be ${expected} bytes; ${got.size} arrived.`);
    }
    if (!existsSync(this.dirOf(row.id))) {
      rmSync(tmp, { force: true });
      throw new StorageError(404, 'NoSuchUpload', 'The specified upload does not exist.');
    }
    renameSync(tmp, this.pieceFile(row.id, n));
    this.service.db
      .prepare('INSERT INTO upload_pieces (upload_id, number, etag, size) VALUES (?, ?, ?, ?) ON CONFLICT(upload_id, number) DO UPDATE SET etag = excluded.etag, size = excluded.size')
      .run(row.id, n, got.md5, got.size);
    return got.md5;
  }

  private storageRow(id: string): UploadRow {
    try {
      const row = this.open(null, id);
      if (row.state !== 'open') throw new StorageError(409, 'InvalidRequest', 'The upload is being completed.');
      return row;
    } catch (e) {
      if (e instanceof HttpError) throw new StorageError(e.status === 410 ? 404 : e.status, 'NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
      throw e;
    }
  }

  /** A part PUT to object storage; answers the part's ETag. */
  receivePart(id: string, n: number, req: IncomingMessage, dropAt?: number): Promise<string> {
    const row = this.storageRow(id);
    if (row.method !== 's3-multipart' || n < 1 || n > row.total_pieces) throw new StorageError(400, 'InvalidPart', 'No such part of this upload.');
    return this.receivePiece(row, n, req, dropAt);
  }

  /** The one PUT of a direct upload. */
  receiveDirect(id: string, req: IncomingMessage, dropAt?: number): Promise<string> {
    const row = this.storageRow(id);
    if (row.method !== 's3-direct' && row.method !== 'direct') throw new StorageError(400, 'InvalidRequest', 'This upload is not a direct upload.');
    return this.receivePiece(row, 1, req, dropAt);
  }

  /** One chunk of a chunked upload, from the service's chunk endpoint. */
  receiveChunk(userId: number, id: unknown, indexText: unknown, data: Buffer): Record<string, unknown> {
    const row = this.open(userId, id);
    if (row.method !== 'chunked') throw unprocessable('This upload does not take chunks.');
    if (row.state !== 'open') throw new HttpError(409, 'The upload is being completed.');
    const index = typeof indexText === 'string' && /^\d{1,9}$/.test(indexText) ? Number(indexText) : NaN;
    if (!Number.isSafeInteger(index) || index < 0 || index >= row.total_pieces) {
      throw unprocessable(`The index must be 0 to ${row.total_pieces - 1}.`, { index: ['Out of range.'] });
    }
    const expected = this.expectedSize(row, index);
    if (data.length !== expected) throw unprocessable(`Chunk ${index} must be ${expected} bytes; ${data.length} arrived.`, { chunk: ['Wrong size.'] });
    const file = this.pieceFile(row.id, index);
    const tmp = `${file}.${randomBytes(4).toString('hex')}.tmp`;
    writeFileSync(tmp, data, { mode: 0o600 });
    renameSync(tmp, file);
    const etag = createHash('md5').update(data).digest('hex');
    this.service.db
      .prepare('INSERT INTO upload_pieces (upload_id, number, etag, size) VALUES (?, ?, ?, ?) ON CONFLICT(upload_id, number) DO UPDATE SET etag = excluded.etag, size = excluded.size')
      .run(row.id, index, etag, data.length);
    return { upload_id: row.id, index, size: data.length, received: true };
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
    if (row.state === 'finalizing') throw new HttpError(409, 'The upload is already being completed.');
    const pieces = this.checkComplete(row, body);
    const folders = row.relative_path ? row.relative_path.split('/') : [];
    const vault = row.is_vault === 1;
    this.assertVaultOpen(userId, vault);
    const { taken } = this.resolveTarget(userId, row.parent_id, vault, folders, row.filename);
    if (row.behavior === 'skip' && taken) {
      this.forget(row.id);
      return { skipped: true, message: `"${row.filename}" already exists.` };
    }
    // Claimed before the first wait, so a second finalize of the same upload cannot run alongside.
    this.service.db.prepare("UPDATE uploads SET state = 'finalizing' WHERE id = ?").run(row.id);
    let stored: { hash: string; size: number };
    try {
      stored = await this.service.objects.putFiles(pieces.map((p) => this.pieceFile(row.id, p.number)));
    } catch (e) {
      this.service.db.prepare("UPDATE uploads SET state = 'open' WHERE id = ?").run(row.id);
      throw e;
    }
    if (stored.size !== row.size || (row.checksum && row.checksum !== stored.hash)) {
      this.forget(row.id);
      this.releaseIfUnused(stored.hash);
      throw unprocessable(stored.size !== row.size ? `The upload holds ${stored.size} bytes; ${row.size} were announced.` : 'The uploaded content does not match its checksum.');
    }
    try {
      const entry = this.storeEntry(userId, row, folders, stored);
      this.forget(row.id);
      return this.service.drive.presentOne(entry, userId);
    } catch (e) {
      this.service.db.prepare("UPDATE uploads SET state = 'open' WHERE id = ?").run(row.id);
      this.releaseIfUnused(stored.hash);
      throw e;
    }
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
  single(userId: number, fields: { name: string | null; data: Buffer; mime: string | null; parentId: unknown; relativePath: unknown; behavior: unknown; vault: unknown }): Record<string, unknown> {
    if (fields.data.length > this.settings.single_max) throw new HttpError(413, `Files above ${this.settings.single_max} bytes must be uploaded in parts.`);
    const filename = validateName(fields.name, 'file');
    const parentId = parseParent(fields.parentId);
    const vault = flag(fields.vault);
    const behavior = behaviorOf(fields.behavior);
    // Here the relative path names the file too; its folder part decides the folder.
    const folders = pathSegments(fields.relativePath).slice(0, -1);
    this.assertVaultOpen(userId, vault);
    const { taken } = this.resolveTarget(userId, parentId, vault, folders, filename);
    if (behavior === 'skip' && taken) return { skipped: true, message: `"${filename}" already exists.` };
    const drive = this.service.drive;
    const folderId = drive.ensureFolderPath(userId, parentId, vault, folders);
    const mime = fields.mime && fields.mime !== 'application/octet-stream' ? fields.mime : null;
    const entry = drive.createFile(userId, { name: filename, parentId: folderId, content: fields.data, mime, vault, collision: 'keep_both' });
    return { data: drive.presentOne(entry, userId) };
  }
}
