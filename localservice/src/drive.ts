import type { DB } from './db.ts';
import { now } from './db.ts';
import { HttpError, notFound, unprocessable } from './http/router.ts';
import type { ObjectStore } from './objects.ts';

export interface EntryRow {
  id: number;
  user_id: number;
  parent_id: number | null;
  name: string;
  name_key: string;
  is_folder: number;
  type: string;
  extension: string;
  mime: string | null;
  size: number;
  hash: string | null;
  folder_type: string | null;
  is_vault: number;
  is_favorite: number;
  trashed_at: string | null;
  in_trash: number;
  created_at: string;
  updated_at: string;
}

/** An entry's columns, in the order `entryOf` reads them. */
const ENTRY_COLUMNS =
  'id, user_id, parent_id, name, name_key, is_folder, type, extension, mime, size, hash, folder_type, is_vault, is_favorite, trashed_at, in_trash, created_at, updated_at';

/**
 * An entry from its columns read as an array: one object literal of a fixed
 * shape costs a third of the driver's row objects, which were a third of
 * what a listing page cost.
 */
function entryOf(c: unknown[]): EntryRow {
  return {
    id: c[0], user_id: c[1], parent_id: c[2], name: c[3], name_key: c[4], is_folder: c[5], type: c[6], extension: c[7], mime: c[8],
    size: c[9], hash: c[10], folder_type: c[11], is_vault: c[12], is_favorite: c[13], trashed_at: c[14], in_trash: c[15],
    created_at: c[16], updated_at: c[17],
  } as EntryRow;
}

export type DriveEvent = 'DriveEntryCreated' | 'DriveEntryUpdated' | 'DriveEntryDeleted' | 'DriveEntryRestored' | 'DriveEntryForceDeleted';

export const FOLDER_TYPES = ['camera_uploads', 'downloads', 'screenshots'] as const;
const DOWNLOADS_FOLDER_NAME = 'Web Imports';
const MAX_NAME = 255;
/** Page ends remembered for readers going through folders page by page. */
const PAGE_ENDS_KEPT = 1000;

const MIME_BY_EXT: Record<string, string> = {
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml',
  heic: 'image/heic', bmp: 'image/bmp', mp4: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm', mkv: 'video/x-matroska',
  mp3: 'audio/mpeg', wav: 'audio/wav', m4a: 'audio/mp4', flac: 'audio/flac', ogg: 'audio/ogg', pdf: 'application/pdf',
  txt: 'text/plain', md: 'text/markdown', csv: 'text/csv', json: 'application/json', html: 'text/html', xml: 'application/xml',
  log: 'text/plain', js: 'text/javascript', ts: 'text/x-typescript', py: 'text/x-python', c: 'text/x-c', cpp: 'text/x-c++',
  h: 'text/x-c', css: 'text/css', zip: 'application/zip', gz: 'application/gzip', tar: 'application/x-tar',
  doc: 'application/msword', docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  xls: 'application/vnd.ms-excel', xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  ppt: 'application/vnd.ms-powerpoint', pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
};

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : '';
}

export function mimeFor(name: string, given?: string | null): string {
  if (given && /^[\w.+-]+\/[\w.+-]+$/.test(given)) return given;
  return MIME_BY_EXT[extensionOf(name)] ?? 'application/octet-stream';
}

/** The coarse kind the views show ("image", "video", …). */
export function kindOf(mime: string, ext: string): string {
  if (mime.startsWith('image/')) return 'image';
  if (mime.startsWith('video/')) return 'video';
  if (mime.startsWith('audio/')) return 'audio';
  if (mime === 'application/pdf') return 'pdf';
  if (['zip', 'gz', 'tar', 'rar', '7z'].includes(ext)) return 'archive';
  if (['xls', 'xlsx', 'csv'].includes(ext)) return 'spreadsheet';
  if (['js', 'ts', 'py', 'c', 'cpp', 'h', 'css', 'json', 'xml', 'html'].includes(ext)) return 'code';
  if (mime.startsWith('text/') || ['doc', 'docx', 'ppt', 'pptx', 'md'].includes(ext)) return 'text';
  return 'file';
}

export function nameKey(name: string): string {
  return name.normalize('NFC').toLowerCase();
}

/** Refuses names that cannot be a single path segment anywhere the drive is mirrored. */
export function validateName(value: unknown, field = 'name'): string {
  if (typeof value !== 'string') throw unprocessable(`The ${field} field is required.`, { [field]: [`The ${field} field is required.`] });
  const name = value.normalize('NFC');
  let problem: string | null = null;
  if (name.trim().length === 0) problem = `The ${field} field is required.`;
  else if (name === '.' || name === '..') problem = `The ${field} may not be "." or "..".`;
  else if (name.includes('/')) problem = `The ${field} may not contain "/".`;
  else if (name.includes('\0')) problem = `The ${field} may not contain NUL characters.`;
  else if ([...name].length > MAX_NAME) problem = `The ${field} may not be longer than ${MAX_NAME} characters.`;
  if (problem) throw unprocessable(problem, { [field]: [problem] });
  return name;
}

/** "report.pdf" → "report (1).pdf", "report (2).pdf", …; folders number the whole name. */
export function numberedName(name: string, n: number, isFolder: boolean): string {
  const dot = isFolder ? -1 : name.lastIndexOf('.');
  if (dot > 0) return `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
  return `${name} (${n})`;
}

/** An id as clients send it: a positive integer, or its decimal text. */
export function parseId(value: unknown, field = 'id'): number {
  if (typeof value === 'number' && Number.isSafeInteger(value) && value > 0) return value;
  if (typeof value === 'string' && /^\d{1,15}$/.test(value) && Number(value) > 0) return Number(value);
  throw unprocessable(`The ${field} field must be an entry id.`, { [field]: [`The ${field} field must be an entry id.`] });
}

/** A parent as clients send it: null (or absent) for the root, else an id. */
export function parseParent(value: unknown, field = 'parent_id'): number | null {
  if (value === null || value === undefined || value === '' || value === 'null' || value === 'root' || value === 0 || value === '0') return null;
  return parseId(value, field);
}

export function parseIds(value: unknown, field = 'ids'): number[] {
  if (!Array.isArray(value)) throw unprocessable(`The ${field} field must be a list of entry ids.`, { [field]: ['Must be a list.'] });
  if (value.length > 10_000) throw unprocessable(`Too many ${field}.`);
  return [...new Set(value.map((v) => parseId(v, field)))];
}

export interface ListingPage {
  rows: EntryRow[];
  total: number;
  page: number;
  perPage: number;
}

type Access = 'owner' | 'shared';

/**
 * The drive of every user: entries, trash, favourites and the sections the
 * clients list. Changes are reported through `onChange` so that the realtime
 * channel can tell the user's other devices.
 */
export class Drive {
  onChange: (userId: number, event: DriveEvent, entries: Record<string, unknown>[]) => void = () => {};
  /** Whether the vault is open to the request being handled; the vault area decides. */
  vaultOpen: (userId: number) => boolean = () => true;

  /**
   * Entries as `emit` presented them for their owner, by the row it read:
   * the request that made the change answers the same record without
   * presenting it again (an upload's finalize did so for every file).
   */
  private announced = new WeakMap<EntryRow, { viewerId: number; presented: Record<string, unknown> }>();

  /** Where served folder pages ended: "owner:folder:space:per_page:page" → the page's last row. */
  private pageEnds = new Map<string, { version: number; isFolder: number; nameKey: string; id: number }>();

  constructor(
    private db: DB,
    private objects: ObjectStore,
    private baseUrl: () => string,
  ) {}

  // ---- lookups and access -------------------------------------------------

  /** Entries read by `SELECT <every column> FROM entries <rest>`; the statement is only ever used in array form. */
  private select(rest: string, ...args: unknown[]): EntryRow[] {
    return (this.db.prepare(`SELECT ${ENTRY_COLUMNS} FROM entries ${rest}`).raw(true).all(...args) as unknown[][]).map(entryOf);
  }

  row(id: number): EntryRow | undefined {
    return this.select('WHERE id = ?', id)[0];
  }

  private sharedAccess(userId: number, entry: EntryRow): boolean {
    const stmt = this.db.prepare('SELECT 1 FROM entry_shares WHERE entry_id = ? AND user_id = ?');
    let cur: EntryRow | undefined = entry;
    for (let depth = 0; cur && depth < 1000; depth++) {
      if (stmt.get(cur.id, userId)) return true;
      cur = cur.parent_id === null ? undefined : this.row(cur.parent_id);
    }
    return false;
  }

  /** An entry the user may read; someone else's unshared entry is "not found". */
  readable(userId: number, id: number): { entry: EntryRow; access: Access } {
    const entry = this.row(id);
    if (!entry) throw notFound('Entry not found.');
    if (entry.user_id === userId) {
      if (entry.is_vault && !this.vaultOpen(userId)) throw new HttpError(403, 'The vault is locked.');
      return { entry, access: 'owner' };
    }
    if (entry.is_vault) throw notFound('Entry not found.');
    if (entry.in_trash === 0 && this.sharedAccess(userId, entry)) return { entry, access: 'shared' };
    throw notFound('Entry not found.');
  }

  /** An entry the user may change: only its owner. */
  owned(userId: number, id: number): EntryRow {
    const { entry, access } = this.readable(userId, id);
    if (access !== 'owner') throw new HttpError(403, 'You do not have permission to change this item.');
    return entry;
  }

  /** A folder that can receive entries (owned, live), or null for the root. */
  private targetFolder(userId: number, parentId: number | null, vault: boolean): EntryRow | null {
    if (parentId === null) return null;
    const folder = this.owned(userId, parentId);
    if (!folder.is_folder) throw unprocessable('The target is not a folder.', { parent_id: ['The target is not a folder.'] });
    if (folder.in_trash) throw notFound('Folder not found.');
    if (!!folder.is_vault !== vault) throw unprocessable('The target folder is in another space.');
    return folder;
  }

  byHash(userId: number, hash: string): EntryRow | undefined {
    const rows = this.db.prepare('SELECT * FROM entries WHERE hash = ? ORDER BY user_id = ? DESC, in_trash, id LIMIT 20').all(hash, userId) as EntryRow[];
    return rows.find((r) => r.user_id === userId) ?? rows.find((r) => r.in_trash === 0 && this.sharedAccess(userId, r));
  }

  ancestors(entry: EntryRow): EntryRow[] {
    const chain: EntryRow[] = [];
    let cur = entry.parent_id === null ? undefined : this.row(entry.parent_id);
    while (cur && chain.length < 1000) {
      chain.unshift(cur);
      cur = cur.parent_id === null ? undefined : this.row(cur.parent_id);
    }
    return chain;
  }

  private siblingNames(userId: number, parentId: number | null, vault: boolean, exceptId?: number): Set<string> {
    const rows = this.db
      .prepare('SELECT id, name_key FROM entries WHERE user_id = ? AND parent_id IS ? AND is_vault = ? AND in_trash = 0')
      .all(userId, parentId, vault ? 1 : 0) as { id: number; name_key: string }[];
    return new Set(rows.filter((r) => r.id !== exceptId).map((r) => r.name_key));
  }

  nameTaken(userId: number, parentId: number | null, vault: boolean, name: string, exceptId?: number): boolean {
    // Both kinds named, so the listing index finds the name at once instead
    // of reading the whole folder: every upload and rename asks this.
    const row = this.db
      .prepare('SELECT id FROM entries WHERE user_id = ? AND parent_id IS ? AND is_vault = ? AND in_trash = 0 AND is_folder IN (0, 1) AND name_key = ? AND id IS NOT ? LIMIT 1')
      .get(userId, parentId, vault ? 1 : 0, nameKey(name), exceptId ?? null);
    return !!row;
  }

  /** The name itself when free, else the first free "name (n)" form. */
  freeName(userId: number, parentId: number | null, vault: boolean, name: string, isFolder: boolean, exceptId?: number): string {
    if (!this.nameTaken(userId, parentId, vault, name, exceptId)) return name;
    const taken = this.siblingNames(userId, parentId, vault, exceptId);
    for (let n = 1; ; n++) {
      const candidate = numberedName(name, n, isFolder);
      if (!taken.has(nameKey(candidate))) return candidate;
    }
  }

  // ---- presentation -------------------------------------------------------

  /** Entry records as the clients read them (integers stay integers; `extension` always set). */
  present(rows: EntryRow[], viewerId: number): Record<string, unknown>[] {
    if (rows.length === 0) return [];
    const folderIds = rows.filter((r) => r.is_folder).map((r) => r.id);
    const counts = new Map<number, { folders: number; files: number; size: number }>();
    for (let i = 0; i < folderIds.length; i += 500) {
      const chunk = folderIds.slice(i, i + 500);
      const q = this.db.prepare(
        `SELECT parent_key AS parent_id, SUM(folders) AS folders, SUM(files) AS files, SUM(size) AS size
         FROM folder_stats WHERE parent_key IN (${chunk.map(() => '?').join(',')}) GROUP BY parent_key`,
      );
      for (const c of q.all(...chunk) as { parent_id: number; folders: number; files: number; size: number }[]) counts.set(c.parent_id, c);
    }
    const parentNames = new Map<number, string>();
    const parentIds = [...new Set(rows.map((r) => r.parent_id).filter((p): p is number => p !== null))];
    for (let i = 0; i < parentIds.length; i += 500) {
      const chunk = parentIds.slice(i, i + 500);
      const q = this.db.prepare(`SELECT id, name FROM entries WHERE id IN (${chunk.map(() => '?').join(',')})`);
      for (const p of q.all(...chunk) as { id: number; name: string }[]) parentNames.set(p.id, p.name);
    }
    const shareTokens = new Map<number, string>();
    const fileIds = rows.map((r) => r.id);
    const t = now();
    for (let i = 0; i < fileIds.length; i += 500) {
      const chunk = fileIds.slice(i, i + 500);
      const q = this.db.prepare(
        `SELECT entry_id, token FROM shares WHERE entry_id IN (${chunk.map(() => '?').join(',')}) AND is_active = 1
         AND (expires_at IS NULL OR expires_at > ?) ORDER BY id`,
      );
      for (const sh of q.all(...chunk, t) as { entry_id: number; token: string }[]) if (!shareTokens.has(sh.entry_id)) shareTokens.set(sh.entry_id, sh.token);
    }
    const base = this.baseUrl();
    const previews = `${base}/api/client/v1/drive/entries/`;
    // Built by plain assignments, without spreads: a listing builds 500 of these a page.
    return rows.map((r) => {
      const token = shareTokens.get(r.id);
      const own = r.user_id === viewerId;
      const live = r.in_trash === 0;
      const out: Record<string, unknown> = {
        id: r.id,
        name: r.name,
        parent_id: r.parent_id,
        parent_name: r.parent_id === null ? (r.is_vault ? 'Vault' : 'My Drive') : (parentNames.get(r.parent_id) ?? 'My Drive'),
        is_favorite: r.is_favorite === 1,
        is_vault: r.is_vault === 1,
        capabilities: { can_edit: own && live, can_delete: own, can_upload: own && live && r.is_folder === 1 },
        created_at: r.created_at,
        updated_at: r.updated_at,
        share_url: token ? `${base}/s/${token}` : null,
        slug: token ?? null,
      };
      if (r.trashed_at) {
        out.trashed = true;
        out.deleted_at = r.trashed_at;
      }
      if (r.is_folder) {
        const c = counts.get(r.id);
        const files = c?.files ?? 0;
        const folders = c?.folders ?? 0;
        out.type = 'folder';
        out.extension = '';
        out.mime = null;
        out.size = c?.size ?? 0;
        out.files_count = files;
        out.folders_count = folders;
        out.items_count = files + folders;
        if (r.folder_type) out.folder_type = r.folder_type;
        return out;
      }
      const preview = r.hash ? `${previews}${r.hash}/preview` : null;
      const picture = !!r.hash && (r.mime ?? '').startsWith('image/');
      const media = !!r.hash && /^(video|audio)\//.test(r.mime ?? '');
      out.type = r.type;
      out.extension = r.extension;
      out.mime = r.mime;
      out.size = r.size;
      out.hash = r.hash;
      out.has_thumbnail = picture;
      out.thumbnail_url = picture ? `${preview}?thumbnail=true` : null;
      out.thumbnail_version = picture ? 1 : null;
      out.preview_url = preview;
      out.stream_url = media ? `${preview}?stream=1` : null;
      out.transcode_status = null;
      return out;
    });
  }

  /** One entry as the clients read it; an entry just announced to the user's devices is answered as it was announced. */
  presentOne(row: EntryRow, viewerId: number): Record<string, unknown> {
    const kept = this.announced.get(row);
    if (kept && kept.viewerId === viewerId) {
      this.announced.delete(row);
      return kept.presented;
    }
    return this.present([row], viewerId)[0];
  }

  // ---- listings -----------------------------------------------------------

  private page(where: string, args: unknown[], order: string, page: number, perPage: number): ListingPage {
    const total = (this.db.prepare(`SELECT COUNT(*) AS n FROM entries WHERE ${where}`).get(...args) as { n: number }).n;
    const rows = this.select(`WHERE ${where} ORDER BY ${order} LIMIT ? OFFSET ?`, ...args, perPage, (page - 1) * perPage);
    return { rows, total, page, perPage };
  }

  /** One page of a folder (null: the root), folders first, then by name. */
  listFolder(userId: number, parentId: number | null, page: number, perPage: number, vault = false): { page: ListingPage; folder: EntryRow | null; access: Access } {
    let folder: EntryRow | null = null;
    let access: Access = 'owner';
    let ownerId = userId;
    if (parentId !== null) {
      const r = this.readable(userId, parentId);
      folder = r.entry;
      access = r.access;
      ownerId = folder.user_id;
      if (!folder.is_folder || folder.in_trash) throw notFound('Folder not found.');
      vault = folder.is_vault === 1;
    }
    return { page: this.folderPage(ownerId, parentId, vault ? 1 : 0, page, perPage), folder, access };
  }

  /**
   * A page of a folder at the cost of the page: the count comes from the
   * folder's kept counts, and a page that follows the one served before
   * (the way clients read a whole folder) starts after that page's last row
   * instead of skipping every row before it. A change in the folder makes
   * the remembered places void.
   */
  private folderPage(ownerId: number, parentId: number | null, vault: 0 | 1, page: number, perPage: number): ListingPage {
    const stats = this.db
      .prepare('SELECT folders, files, version FROM folder_stats WHERE parent_key = ? AND user_id = ? AND is_vault = ?')
      .get(parentId ?? 0, ownerId, vault) as { folders: number; files: number; version: number } | undefined;
    const total = stats ? stats.folders + stats.files : 0;
    const version = stats?.version ?? 0;
    const where = 'user_id = ? AND parent_id IS ? AND in_trash = 0 AND is_vault = ?';
    const args = [ownerId, parentId, vault];
    const key = `${ownerId}:${parentId ?? 0}:${vault}:${perPage}`;
    const after = this.pageEnds.get(`${key}:${page - 1}`);
    let rows: EntryRow[];
    if (page > 1 && after && after.version === version) {
      // The rest of the same kind after the last row, then (after the folders) the files from the start.
      rows = this.select(`WHERE ${where} AND is_folder = ? AND (name_key, id) > (?, ?) ORDER BY name_key, id LIMIT ?`, ...args, after.isFolder, after.nameKey, after.id, perPage);
      if (rows.length < perPage && after.isFolder === 1) {
        rows = rows.concat(this.select(`WHERE ${where} AND is_folder = 0 ORDER BY name_key, id LIMIT ?`, ...args, perPage - rows.length));
      }
    } else {
      rows = this.select(`WHERE ${where} ORDER BY is_folder DESC, name_key, id LIMIT ? OFFSET ?`, ...args, perPage, (page - 1) * perPage);
    }
    const last = rows[rows.length - 1];
    if (last && rows.length === perPage) {
      this.pageEnds.delete(`${key}:${page}`);
      this.pageEnds.set(`${key}:${page}`, { version, isFolder: last.is_folder, nameKey: last.name_key, id: last.id });
      if (this.pageEnds.size > PAGE_ENDS_KEPT) this.pageEnds.delete(this.pageEnds.keys().next().value as string);
    }
    return { rows, total, page, perPage };
  }

  listRecent(userId: number, page: number, perPage: number): ListingPage {
    return this.page('user_id = ? AND in_trash = 0 AND is_folder = 0 AND is_vault = 0', [userId], 'updated_at DESC, id DESC', page, perPage);
  }

  listFavorites(userId: number, page: number, perPage: number): ListingPage {
    return this.page('user_id = ? AND in_trash = 0 AND is_favorite = 1 AND is_vault = 0', [userId], 'is_folder DESC, name_key, id', page, perPage);
  }

  listTrash(userId: number, page: number, perPage: number): ListingPage {
    return this.page('user_id = ? AND trashed_at IS NOT NULL', [userId], 'trashed_at DESC, id DESC', page, perPage);
  }

  search(userId: number, query: string, page: number, perPage: number): ListingPage {
    const like = '%' + nameKey(query).replace(/[\\%_]/g, (c) => '\\' + c) + '%';
    return this.page(
      "user_id = ? AND in_trash = 0 AND is_vault = 0 AND name_key LIKE ? ESCAPE '\\'",
      [userId, like],
      'is_folder DESC, name_key, id',
      page,
      perPage,
    );
  }

  listSharedWithMe(userId: number, page: number, perPage: number): ListingPage {
    return this.page(
      'in_trash = 0 AND id IN (SELECT entry_id FROM entry_shares WHERE user_id = ?)',
      [userId],
      'is_folder DESC, name_key, id',
      page,
      perPage,
    );
  }

  listSharedByMe(userId: number, page: number, perPage: number): ListingPage {
    return this.page(
      'user_id = ? AND in_trash = 0 AND id IN (SELECT entry_id FROM entry_shares)',
      [userId],
      'is_folder DESC, name_key, id',
      page,
      perPage,
    );
  }

  /** The folder tree: one root node holding the top-level folders. */
  tree(userId: number, vault: boolean): Record<string, unknown>[] {
    const rows = this.db
      .prepare('SELECT * FROM entries WHERE user_id = ? AND is_folder = 1 AND in_trash = 0 AND is_vault = ? ORDER BY name_key, id')
      .all(userId, vault ? 1 : 0) as EntryRow[];
    const nodes = new Map<number | null, Record<string, unknown>>();
    const root: Record<string, unknown> = { id: null, name: vault ? 'Vault' : 'My Drive', parent_id: null, is_vault: vault, children: [] };
    nodes.set(null, root);
    for (const r of rows) {
      nodes.set(r.id, {
        id: r.id,
        name: r.name,
        parent_id: r.parent_id,
        is_vault: r.is_vault === 1,
        ...(r.folder_type ? { folder_type: r.folder_type } : {}),
        children: [],
      });
    }
    for (const r of rows) {
      const parent = nodes.get(r.parent_id);
      if (parent) (parent.children as unknown[]).push(nodes.get(r.id));
    }
    return [root];
  }

  // ---- changes ------------------------------------------------------------

  private insert(fields: Omit<EntryRow, 'id' | 'name_key' | 'trashed_at' | 'in_trash' | 'created_at' | 'updated_at'> & { created_at?: string; updated_at?: string }): EntryRow {
    const t = now();
    const created_at = fields.created_at ?? t;
    const values = { ...fields, name_key: nameKey(fields.name), created_at, updated_at: fields.updated_at ?? created_at };
    const info = this.db
      .prepare(
        `INSERT INTO entries (user_id, parent_id, name, name_key, is_folder, type, extension, mime, size, hash, folder_type, is_vault, is_favorite, created_at, updated_at)
         VALUES (@user_id, @parent_id, @name, @name_key, @is_folder, @type, @extension, @mime, @size, @hash, @folder_type, @is_vault, @is_favorite, @created_at, @updated_at)`,
      )
      .run(values);
    // The row as written; reading it back cost a query per new entry.
    return { id: Number(info.lastInsertRowid), ...values, trashed_at: null, in_trash: 0 };
  }

  private emit(userId: number, event: DriveEvent, rows: EntryRow[]): void {
    if (rows.length === 0) return;
    const presented = this.present(rows, userId);
    rows.forEach((row, i) => this.announced.set(row, { viewerId: userId, presented: presented[i] }));
    this.onChange(userId, event, presented);
  }

  /**
   * Creates a folder; a name already used beside it gets the next "name (n)"
   * form. Without a space named it goes where its parent is (the drive's
   * top level for none), so a folder made inside a vault folder stays in
   * the vault.
   */
  createFolder(userId: number, name: unknown, parentId: number | null, folderType: string | null = null, space?: boolean): EntryRow {
    const clean = validateName(name);
    if (folderType !== null && !(FOLDER_TYPES as readonly string[]).includes(folderType)) {
      throw unprocessable('The folder type is not valid.', { folder_type: ['The folder type is not valid.'] });
    }
    const row = this.db.transaction(() => {
      const vault = this.spaceOf(userId, parentId, space);
      if (vault && !this.vaultOpen(userId)) throw new HttpError(403, 'The vault is locked.');
      this.targetFolder(userId, parentId, vault);
      const free = this.freeName(userId, parentId, vault, clean, true);
      return this.insert({
        user_id: userId, parent_id: parentId, name: free, is_folder: 1, type: 'folder', extension: '', mime: null, size: 0,
        hash: null, folder_type: folderType, is_vault: vault ? 1 : 0, is_favorite: 0,
      });
    })();
    this.emit(userId, 'DriveEntryCreated', [row]);
    return row;
  }

  /**
   * Stores a file. `collision` "keep_both" gives the newcomer a free name;
   * "replace" trashes the entry of the same name first.
   */
  createFile(
    userId: number,
    opts: {
      name: unknown;
      parentId: number | null;
      /** The bytes, or content already in the object store. */
      content?: Buffer;
      stored?: { hash: string; size: number };
      mime?: string | null;
      vault?: boolean;
      collision?: 'keep_both' | 'replace';
      createdAt?: string;
    },
  ): EntryRow {
    const clean = validateName(opts.name);
    const vault = !!opts.vault;
    const hash = opts.stored ? opts.stored.hash : this.objects.put(opts.content ?? Buffer.alloc(0));
    const size = opts.stored ? opts.stored.size : (opts.content?.length ?? 0);
    const row = this.db.transaction(() => {
      this.targetFolder(userId, opts.parentId, vault);
      let name = clean;
      if (opts.collision === 'replace') {
        const existing = this.db
          .prepare('SELECT * FROM entries WHERE user_id = ? AND parent_id IS ? AND is_vault = ? AND in_trash = 0 AND name_key = ? AND is_folder = 0')
          .get(userId, opts.parentId, vault ? 1 : 0, nameKey(clean)) as EntryRow | undefined;
        if (existing) this.trashRows(userId, [existing]);
      }
      name = this.freeName(userId, opts.parentId, vault, name, false);
      const ext = extensionOf(name);
      const mime = mimeFor(name, opts.mime);
      return this.insert({
        user_id: userId, parent_id: opts.parentId, name, is_folder: 0, type: kindOf(mime, ext), extension: ext, mime,
        size, hash, folder_type: null, is_vault: vault ? 1 : 0, is_favorite: 0, created_at: opts.createdAt,
      });
    })();
    this.emit(userId, 'DriveEntryCreated', [row]);
    return row;
  }

  /**
   * Adds many small files at once (fixtures and benchmarks), sharing one
   * content. Names are "prefix" + a zero-padded number + "." + ext.
   */
  addGeneratedFiles(userId: number, parentId: number | null, count: number, prefix: string, ext: string, content: Buffer): number {
    const hash = this.objects.put(content);
    const mime = mimeFor(`x.${ext}`);
    const width = String(count).length;
    this.db.transaction(() => {
      this.targetFolder(userId, parentId, false);
      const t = Date.now();
      for (let i = 1; i <= count; i++) {
        const name = this.freeName(userId, parentId, false, `${prefix}${String(i).padStart(width, '0')}.${ext}`, false);
        const at = new Date(t - i * 1000).toISOString();
        this.insert({
          user_id: userId, parent_id: parentId, name, is_folder: 0, type: kindOf(mime, ext), extension: ext, mime,
          size: content.length, hash, folder_type: null, is_vault: 0, is_favorite: 0, created_at: at,
        });
      }
    })();
    return count;
  }

  /** Throws when the folder cannot receive entries (missing, not owned, trashed, other space). */
  checkTarget(userId: number, parentId: number | null, vault: boolean): void {
    this.targetFolder(userId, parentId, vault);
  }

  /** The existing folder at `segments` below `parentId`; undefined when part of the path is missing. */
  findFolderPath(userId: number, parentId: number | null, vault: boolean, segments: string[]): number | null | undefined {
    let current = parentId;
    for (const seg of segments) {
      const found = this.db
        .prepare('SELECT id FROM entries WHERE user_id = ? AND parent_id IS ? AND is_vault = ? AND in_trash = 0 AND name_key = ? AND is_folder = 1 ORDER BY id LIMIT 1')
        .get(userId, current, vault ? 1 : 0, nameKey(seg.normalize('NFC'))) as { id: number } | undefined;
      if (!found) return undefined;
      current = found.id;
    }
    return current;
  }

  /**
   * The folder at `segments` below `parentId`, creating what is missing.
   * Existing folders are reused, so the files of one uploaded folder land
   * together; a file in the way gets a numbered folder beside it.
   */
  ensureFolderPath(userId: number, parentId: number | null, vault: boolean, segments: string[]): number | null {
    let current = parentId;
    for (const seg of segments) {
      const name = validateName(seg, 'relative_path');
      this.targetFolder(userId, current, vault);
      const found = this.db
        .prepare('SELECT id FROM entries WHERE user_id = ? AND parent_id IS ? AND is_vault = ? AND in_trash = 0 AND name_key = ? AND is_folder = 1 ORDER BY id LIMIT 1')
        .get(userId, current, vault ? 1 : 0, nameKey(name)) as { id: number } | undefined;
      current = found ? found.id : this.createFolder(userId, name, current, null, vault).id;
    }
    return current;
  }

  /**
   * Moves entries into the vault's top level, or out of it into the drive's,
   * with everything below them; a name taken there gets a free "name (n)" form.
   */
  setVault(userId: number, ids: number[], vault: boolean): EntryRow[] {
    const moved = this.db.transaction(() => {
      const out: EntryRow[] = [];
      const below = this.db.prepare(
        `WITH RECURSIVE sub(id) AS (SELECT id FROM entries WHERE parent_id = ? UNION ALL SELECT e.id FROM entries e JOIN sub ON e.parent_id = sub.id)
         UPDATE entries SET is_vault = ? WHERE id IN (SELECT id FROM sub)`,
      );
      for (const id of ids) {
        const entry = this.owned(userId, id);
        if (entry.in_trash) throw unprocessable('Items in the trash cannot be moved.');
        if (!!entry.is_vault === vault) continue;
        if (entry.folder_type) throw unprocessable(`The folder "${entry.name}" cannot be moved into the vault.`);
        const name = this.freeName(userId, null, vault, entry.name, entry.is_folder === 1, entry.id);
        this.db
          .prepare('UPDATE entries SET parent_id = NULL, is_vault = ?, name = ?, name_key = ?, updated_at = ? WHERE id = ?')
          .run(vault ? 1 : 0, name, nameKey(name), now(), id);
        if (entry.is_folder) below.run(id, vault ? 1 : 0);
        out.push(this.row(id)!);
      }
      return out;
    })();
    this.emit(userId, 'DriveEntryUpdated', moved);
    return moved;
  }

  /** The downloads folder of web imports, created on first use. */
  downloadsFolder(userId: number): EntryRow {
    const found = this.db
      .prepare("SELECT * FROM entries WHERE user_id = ? AND folder_type = 'downloads' AND in_trash = 0 AND is_vault = 0 ORDER BY parent_id IS NOT NULL, id LIMIT 1")
      .get(userId) as EntryRow | undefined;
    return found ?? this.createFolder(userId, DOWNLOADS_FOLDER_NAME, null, 'downloads');
  }

  private isInside(candidateAncestor: number, entry: EntryRow | null): boolean {
    let cur = entry;
    for (let depth = 0; cur && depth < 1000; depth++) {
      if (cur.id === candidateAncestor) return true;
      cur = cur.parent_id === null ? null : (this.row(cur.parent_id) ?? null);
    }
    return false;
  }

  /**
   * The space a request means: the one it names, else the space of the
   * folder it names (the drive for the top level).
   */
  private spaceOf(userId: number, parentId: number | null, named: boolean | undefined): boolean {
    if (named !== undefined) return named;
    return parentId === null ? false : this.owned(userId, parentId).is_vault === 1;
  }

  /**
   * Moves entries into a folder of a space (named, or the folder's own); a
   * name taken there gives the moved entry a free "name (n)" form. An entry
   * of the other space crosses over with everything below it: that needs the
   * vault open, and the system folders never go into the vault.
   */
  move(userId: number, ids: number[], parentId: number | null, space?: boolean): EntryRow[] {
    const crossed = this.db.prepare(
      `WITH RECURSIVE sub(id) AS (SELECT id FROM entries WHERE parent_id = ? UNION ALL SELECT e.id FROM entries e JOIN sub ON e.parent_id = sub.id)
       UPDATE entries SET is_vault = ? WHERE id IN (SELECT id FROM sub)`,
    );
    const moved = this.db.transaction(() => {
      const vault = this.spaceOf(userId, parentId, space);
      const target = this.targetFolder(userId, parentId, vault);
      const out: EntryRow[] = [];
      for (const id of ids) {
        const entry = this.owned(userId, id);
        if (entry.in_trash) throw unprocessable('Items in the trash cannot be moved.');
        const crossing = !!entry.is_vault !== vault;
        if (crossing) {
          if (!this.vaultOpen(userId)) throw new HttpError(403, 'The vault is locked.');
          if (vault && entry.folder_type) throw unprocessable(`The folder "${entry.name}" cannot be moved into the vault.`);
        }
        if (entry.is_folder && this.isInside(entry.id, target)) {
          throw unprocessable('A folder cannot be moved into itself or one of its subfolders.');
        }
        if (entry.parent_id === parentId && !crossing) {
          out.push(entry);
          continue;
        }
        const name = this.freeName(userId, parentId, vault, entry.name, entry.is_folder === 1, entry.id);
        this.db
          .prepare('UPDATE entries SET parent_id = ?, is_vault = ?, name = ?, name_key = ?, updated_at = ? WHERE id = ?')
          .run(parentId, vault ? 1 : 0, name, nameKey(name), now(), id);
        if (crossing && entry.is_folder) crossed.run(id, vault ? 1 : 0);
        out.push(this.row(id)!);
      }
      return out;
    })();
    this.emit(userId, 'DriveEntryUpdated', moved);
    return moved;
  }

  /**
   * Renames several entries at once. The batch is checked as a whole against
   * the names it leaves behind, so swapping two names works and a clash
   * changes nothing.
   */
  batchRename(userId: number, items: { id: number; name: unknown }[]): EntryRow[] {
    const renamed = this.db.transaction(() => {
      const plan = items.map((it) => ({ entry: this.owned(userId, it.id), name: validateName(it.name) }));
      const changing = plan.filter((p) => p.entry.name !== p.name);
      const byParent = new Map<string, typeof plan>();
      for (const p of changing) {
        const k = `${p.entry.parent_id}:${p.entry.is_vault}`;
        byParent.set(k, [...(byParent.get(k) ?? []), p]);
      }
      for (const group of byParent.values()) {
        const first = group[0].entry;
        const ids = new Set(group.map((g) => g.entry.id));
        const rest = this.db
          .prepare('SELECT id, name_key FROM entries WHERE user_id = ? AND parent_id IS ? AND is_vault = ? AND in_trash = 0')
          .all(userId, first.parent_id, first.is_vault) as { id: number; name_key: string }[];
        const taken = new Set(rest.filter((r) => !ids.has(r.id)).map((r) => r.name_key));
        for (const g of group) {
          const k = nameKey(g.name);
          if (taken.has(k)) throw new HttpError(409, `An item named "${g.name}" already exists in this folder.`);
          taken.add(k);
        }
      }
      const t = now();
      const stmt = this.db.prepare('UPDATE entries SET name = ?, name_key = ?, extension = CASE WHEN is_folder = 1 THEN extension ELSE ? END, updated_at = ? WHERE id = ?');
      for (const p of changing) stmt.run(p.name, nameKey(p.name), extensionOf(p.name), t, p.entry.id);
      return plan.map((p) => this.row(p.entry.id)!);
    })();
    this.emit(userId, 'DriveEntryUpdated', renamed);
    return renamed;
  }

  /** Rename and/or move one entry. */
  update(userId: number, id: number, changes: { name?: unknown; parentId?: number | null }): EntryRow {
    let entry = this.owned(userId, id);
    if (entry.in_trash) throw unprocessable('Items in the trash cannot be changed.');
    if (changes.parentId !== undefined && changes.parentId !== entry.parent_id) {
      this.db.transaction(() => {
        this.move(userId, [id], changes.parentId ?? null, entry.is_vault === 1);
      })();
      entry = this.row(id)!;
    }
    if (changes.name !== undefined) {
      const name = validateName(changes.name);
      if (name !== entry.name) this.batchRename(userId, [{ id, name }]);
    }
    return this.row(id)!;
  }

  private trashRows(userId: number, rows: EntryRow[]): void {
    const t = now();
    const mark = this.db.prepare('UPDATE entries SET trashed_at = ?, in_trash = 1, updated_at = ? WHERE id = ?');
    const below = this.db.prepare(
      `WITH RECURSIVE sub(id) AS (SELECT id FROM entries WHERE parent_id = ? UNION ALL SELECT e.id FROM entries e JOIN sub ON e.parent_id = sub.id)
       UPDATE entries SET in_trash = 1 WHERE id IN (SELECT id FROM sub)`,
    );
    for (const r of rows) {
      if (r.user_id !== userId) continue;
      mark.run(t, t, r.id);
      if (r.is_folder) below.run(r.id);
    }
  }

  /** Moves entries to the trash; entries already in it stay as they are. */
  trash(userId: number, ids: number[]): EntryRow[] {
    const rows = this.db.transaction(() => {
      const list = ids.map((id) => this.owned(userId, id)).filter((r) => r.in_trash === 0);
      this.trashRows(userId, list);
      return list.map((r) => this.row(r.id)!);
    })();
    this.emit(userId, 'DriveEntryDeleted', rows);
    return rows;
  }

  /** Restores trashed entries to their folder, or to the root when that folder is gone. */
  restore(userId: number, ids: number[]): EntryRow[] {
    const rows = this.db.transaction(() => {
      const out: EntryRow[] = [];
      const below = this.db.prepare(
        `WITH RECURSIVE sub(id) AS (SELECT id FROM entries WHERE parent_id = ? AND trashed_at IS NULL
           UNION ALL SELECT e.id FROM entries e JOIN sub ON e.parent_id = sub.id WHERE e.trashed_at IS NULL)
         UPDATE entries SET in_trash = 0 WHERE id IN (SELECT id FROM sub)`,
      );
      for (const id of ids) {
        const entry = this.owned(userId, id);
        if (!entry.trashed_at) continue;
        let parentId = entry.parent_id;
        if (parentId !== null) {
          const parent = this.row(parentId);
          if (!parent || parent.in_trash) parentId = null;
        }
        const name = this.freeName(userId, parentId, entry.is_vault === 1, entry.name, entry.is_folder === 1, entry.id);
        this.db
          .prepare('UPDATE entries SET trashed_at = NULL, in_trash = 0, parent_id = ?, name = ?, name_key = ?, updated_at = ? WHERE id = ?')
          .run(parentId, name, nameKey(name), now(), id);
        if (entry.is_folder) below.run(id);
        out.push(this.row(id)!);
      }
      return out;
    })();
    this.emit(userId, 'DriveEntryRestored', rows);
    return rows;
  }

  /** Deletes entries and everything below them for good, with their contents. */
  deleteForever(userId: number, ids: number[]): number[] {
    let presented: Record<string, unknown>[] = [];
    const removedHashes: string[] = [];
    const done = this.db.transaction(() => {
      const rows = ids.map((id) => this.owned(userId, id));
      presented = this.present(rows, userId);
      // What the user trashed on its own stays in the trash when its old folder goes.
      const keep = this.db.prepare(
        `WITH RECURSIVE sub(id, trashed) AS (
           SELECT id, trashed_at IS NOT NULL FROM entries WHERE parent_id = ?
           UNION ALL SELECT e.id, e.trashed_at IS NOT NULL FROM entries e JOIN sub ON e.parent_id = sub.id WHERE sub.trashed = 0)
         UPDATE entries SET parent_id = NULL WHERE id IN (SELECT id FROM sub WHERE trashed = 1)`,
      );
      for (const r of rows) {
        if (r.is_folder) keep.run(r.id);
        const hashes = this.db
          .prepare(
            `WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT e.id FROM entries e JOIN sub ON e.parent_id = sub.id)
             SELECT DISTINCT hash FROM entries WHERE id IN (SELECT id FROM sub) AND hash IS NOT NULL`,
          )
          .all(r.id) as { hash: string }[];
        this.db.prepare('DELETE FROM entries WHERE id = ?').run(r.id);
        removedHashes.push(...hashes.map((h) => h.hash));
      }
      return rows.map((r) => r.id);
    })();
    this.releaseContents(removedHashes);
    if (presented.length) this.onChange(userId, 'DriveEntryForceDeleted', presented);
    return done;
  }

  emptyTrash(userId: number): number[] {
    const ids = (this.db.prepare('SELECT id FROM entries WHERE user_id = ? AND trashed_at IS NOT NULL').all(userId) as { id: number }[]).map((r) => r.id);
    // A trashed entry may sit inside another trashed folder; deleting the outer one takes it along.
    const existing = ids.filter((id) => this.row(id));
    const removed: number[] = [];
    for (const id of existing) if (this.row(id)) removed.push(...this.deleteForever(userId, [id]));
    return removed;
  }

  /** Removes contents that no entry refers to any more. */
  private releaseContents(hashes: string[]): void {
    const still = this.db.prepare('SELECT 1 FROM entries WHERE hash = ? LIMIT 1');
    for (const h of new Set(hashes)) if (!still.get(h)) this.objects.remove(h);
  }

  setFavorite(userId: number, id: number, favorite: boolean): EntryRow {
    this.owned(userId, id);
    this.db.prepare('UPDATE entries SET is_favorite = ? WHERE id = ?').run(favorite ? 1 : 0, id);
    const row = this.row(id)!;
    this.emit(userId, 'DriveEntryUpdated', [row]);
    return row;
  }

  share(entryId: number, withUserId: number): void {
    this.db.prepare('INSERT OR IGNORE INTO entry_shares (entry_id, user_id, created_at) VALUES (?, ?, ?)').run(entryId, withUserId, now());
  }

  contents(entry: EntryRow): Buffer | null {
    return entry.hash ? this.objects.read(entry.hash) : null;
  }

  contentPath(entry: EntryRow): string | null {
    return entry.hash && this.objects.has(entry.hash) ? this.objects.pathOf(entry.hash) : null;
  }
}
