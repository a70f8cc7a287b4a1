import { randomBytes } from 'node:crypto';
import { hashPassword, LINK_PASSWORD_TOO_LONG, MAX_LINK_PASSWORD, verifyPassword } from '../accounts.ts';
import { now } from '../db.ts';
import { parseId, parseParent, validateName } from '../drive.ts';
import { HttpError, json, notFound, type RequestContext, type Router, unprocessable } from '../http/router.ts';
import { IncomingFile } from '../incoming.ts';
import type { Service } from '../service.ts';
import { pathId } from './listing.ts';
import { escapeHtml, page } from './pages.ts';

const P = '/api/client/v1/drive/requests';

interface RequestRow {
  id: number;
  user_id: number;
  slug: string;
  name: string;
  description: string | null;
  drive_entry_id: number;
  status: 'active' | 'inactive';
  expires_at: string | null;
  password_hash: string | null;
  require_uploader_info: number;
  subfolder_per_upload: number;
  max_uploads: number | null;
  max_file_size: number | null;
  upload_count: number;
  total_uploaded_bytes: number;
  created_at: string;
  updated_at: string;
}

function bool(v: unknown): boolean {
  return v === true || v === 1 || v === '1' || v === 'true';
}

function optionalInt(v: unknown, field: string, min: number, max: number): number {
  const n = typeof v === 'string' && /^\d{1,16}$/.test(v) ? Number(v) : v;
  if (typeof n !== 'number' || !Number.isSafeInteger(n) || n < min || n > max) {
    throw unprocessable(`The ${field} field must be a whole number from ${min} to ${max}.`, { [field]: ['Out of range.'] });
  }
  return n;
}

function expiry(v: unknown): string {
  const t = typeof v === 'string' ? Date.parse(v) : NaN;
  if (!Number.isFinite(t)) throw unprocessable('The expires_at field must be a date and time.', { expires_at: ['Must be an ISO 8601 date and time.'] });
  return new Date(t).toISOString();
}

export default function fileRequestRoutes(router: Router, service: Service): void {
  const { db, drive } = service;
  const uid = (ctx: RequestContext) => ctx.session!.user.id;

  const present = (r: RequestRow) => ({
    id: r.id,
    slug: r.slug,
    url: `${service.baseUrl()}/request/${r.slug}`,
    name: r.name,
    description: r.description,
    drive_entry_id: r.drive_entry_id,
    folder_name: drive.row(r.drive_entry_id)?.name ?? null,
    status: r.status,
    expires_at: r.expires_at,
    is_password_protected: !!r.password_hash,
    require_uploader_info: r.require_uploader_info === 1,
    subfolder_per_upload: r.subfolder_per_upload === 1,
    max_uploads: r.max_uploads,
    max_file_size: r.max_file_size,
    upload_count: r.upload_count,
    total_uploaded_bytes: r.total_uploaded_bytes,
    created_at: r.created_at,
    updated_at: r.updated_at,
  });

  const load = (id: number) => db.prepare('SELECT * FROM file_requests WHERE id = ?').get(id) as RequestRow | undefined;
  const own = (ctx: RequestContext): RequestRow => {
    const r = load(pathId(ctx.params.id));
    if (!r || r.user_id !== uid(ctx)) throw notFound('File request not found.');
    return r;
  };

  /** The optional settings shared by create and edit; `clear_*` flags empty them on edit. */
  const options = async (body: Record<string, unknown>, editing: boolean): Promise<Record<string, unknown>> => {
    const out: Record<string, unknown> = {};
    if ('description' in body) out.description = typeof body.description === 'string' && body.description.trim() ? body.description.trim().slice(0, 5000) : null;
    if ('require_uploader_info' in body) out.require_uploader_info = bool(body.require_uploader_info) ? 1 : 0;
    if ('subfolder_per_upload' in body) out.subfolder_per_upload = bool(body.subfolder_per_upload) ? 1 : 0;
    if (editing && body.clear_password === true) out.password_hash = null;
    else if (typeof body.password === 'string' && body.password !== '') {
      if (body.password.length > MAX_LINK_PASSWORD) throw unprocessable(LINK_PASSWORD_TOO_LONG, { password: [LINK_PASSWORD_TOO_LONG] });
      out.password_hash = await hashPassword(body.password);
    }
    if (editing && body.clear_expires_at === true) out.expires_at = null;
    else if (body.expires_at !== undefined && body.expires_at !== null) out.expires_at = expiry(body.expires_at);
    if (editing && body.clear_max_uploads === true) out.max_uploads = null;
    else if (body.max_uploads !== undefined && body.max_uploads !== null) out.max_uploads = optionalInt(body.max_uploads, 'max_uploads', 1, 1000);
    if (editing && body.clear_max_file_size === true) out.max_file_size = null;
    else if (body.max_file_size !== undefined && body.max_file_size !== null) out.max_file_size = optionalInt(body.max_file_size, 'max_file_size', 1, Number.MAX_SAFE_INTEGER);
    return out;
  };

  router.get(P, (ctx) => {
    const rows = db.prepare('SELECT * FROM file_requests WHERE user_id = ? ORDER BY id DESC').all(uid(ctx)) as RequestRow[];
    return { data: rows.map(present) };
  });

  router.post(P, async (ctx) => {
    const body = ctx.json();
    const userId = uid(ctx);
    let folderId: number;
    let fallbackName: string | null = null;
    const opts = await options(body, false);
    if (typeof body.new_folder_name === 'string' && body.new_folder_name.trim()) {
      const name = validateName(body.new_folder_name.trim(), 'new_folder_name');
      fallbackName = name;
      folderId = drive.createFolder(userId, name, parseParent(body.parent_folder_id, 'parent_folder_id')).id;
    } else {
      const folder = drive.owned(userId, parseId(body.folder_id, 'folder_id'));
      if (!folder.is_folder || folder.in_trash || folder.is_vault) throw unprocessable('The destination must be a folder of your drive.', { folder_id: ['Not a folder.'] });
      folderId = folder.id;
    }
    const name = typeof body.name === 'string' && body.name.trim() ? body.name.trim().slice(0, 255) : fallbackName;
    if (!name) throw unprocessable('The name field is required.', { name: ['The name field is required.'] });
    const t = now();
    const info = db
      .prepare(
        `INSERT INTO file_requests (user_id, slug, name, description, drive_entry_id, expires_at, password_hash, require_uploader_info, subfolder_per_upload, max_uploads, max_file_size, created_at, updated_at)
         VALUES (@user_id, @slug, @name, @description, @drive_entry_id, @expires_at, @password_hash, @require_uploader_info, @subfolder_per_upload, @max_uploads, @max_file_size, @t, @t)`,
      )
      .run({
        description: null, expires_at: null, password_hash: null, require_uploader_info: 0, subfolder_per_upload: 0, max_uploads: null, max_file_size: null,
        ...opts, user_id: userId, slug: randomBytes(9).toString('base64url'), name, drive_entry_id: folderId, t,
      });
    return json({ data: present(load(Number(info.lastInsertRowid))!) }, 201);
  });

  router.put(`${P}/:id`, async (ctx) => {
    const r = own(ctx);
    const body = ctx.json();
    const sets = await options(body, true);
    if (body.status !== undefined) {
      if (body.status !== 'active' && body.status !== 'inactive') throw unprocessable('The status must be "active" or "inactive".', { status: ['The selected status is invalid.'] });
      sets.status = body.status;
    }
    if (body.name !== undefined) {
      if (typeof body.name !== 'string' || !body.name.trim()) throw unprocessable('The name field is required.', { name: ['The name field is required.'] });
      sets.name = body.name.trim().slice(0, 255);
    }
    const keys = Object.keys(sets);
    if (keys.length) db.prepare(`UPDATE file_requests SET ${keys.map((k) => `${k} = @${k}`).join(', ')}, updated_at = @u WHERE id = @id`).run({ ...sets, u: now(), id: r.id });
    return { data: present(load(r.id)!) };
  });

  router.delete(`${P}/:id`, (ctx) => {
    const r = own(ctx);
    db.prepare('DELETE FROM file_requests WHERE id = ?').run(r.id);
    return { message: 'File request deleted.' };
  });

  // ---- the public upload link -------------------------------------------

  /** The request behind a public link, while it takes files; else the error its page and its uploads answer. */
  const openRequest = (slug: string) => {
    const r = db.prepare('SELECT * FROM file_requests WHERE slug = ?').get(slug) as RequestRow | undefined;
    const folder = r ? drive.row(r.drive_entry_id) : undefined;
    if (!r || !folder || folder.in_trash) throw notFound('This upload link does not exist.');
    if (r.status !== 'active') throw new HttpError(410, 'This upload link is closed.');
    if (r.expires_at && Date.parse(r.expires_at) <= Date.now()) throw new HttpError(410, 'This upload link has expired.');
    if (r.max_uploads !== null && r.upload_count >= r.max_uploads) throw new HttpError(410, 'This upload link has received all the files it accepts.');
    return { r, folder };
  };

  // The page the link opens in a browser: the request's name and instructions
  // and a form that sends a file back to the same address.
  router.get(
    '/request/:slug',
    (ctx) => {
      let r: RequestRow;
      try {
        r = openRequest(ctx.params.slug).r;
      } catch (error) {
        if (error instanceof HttpError) return page('Upload link unavailable', `<p>${escapeHtml(error.message)}</p>`, error.status);
        throw error;
      }
      const field = (label: string, input: string) => `<label>${label}${input}</label>`;
      const inner = [
        r.description ? `<p>${escapeHtml(r.description)}</p>` : '',
        `<form method="post" enctype="multipart/form-data" action="/request/${encodeURIComponent(r.slug)}">`,
        r.require_uploader_info ? field('Your name', '<input name="name" required>') + field('Your e-mail address', '<input type="email" name="email" required>') : '',
        r.password_hash ? field('Password', '<input type="password" name="password" required>') : '',
        field('File', '<input type="file" name="file" required>'),
        '<button type="submit">Upload</button></form>',
      ].join('\n');
      return page(r.name, inner);
    },
    { auth: 'none' },
  );

  router.post(
    '/request/:slug',
    async (ctx) => {
      const { r, folder } = openRequest(ctx.params.slug);
      const limit = r.max_file_size;
      const form = await ctx.form({
        fileFields: ['file'],
        sink: () => new IncomingFile(service.objects, service.hasher, limit === null ? null : { maxBytes: limit, tooLarge: () => new HttpError(413, `Files may be at most ${limit} bytes.`) }),
      });
      try {
        if (r.password_hash && !(await verifyPassword(form.fields.get('password') ?? '', r.password_hash))) throw new HttpError(403, 'The password is incorrect.');
        const uploader = (form.fields.get('name') ?? '').trim();
        const email = (form.fields.get('email') ?? '').trim();
        if (r.require_uploader_info && (!uploader || !/^[^\s@]+@[^\s@]+$/.test(email))) throw unprocessable('Your name and e-mail address are required.');
        const file = form.files.get('file');
        if (!file) throw unprocessable('The file field is required.');
        const hash = await file.sink.digest();
        let target = folder.id;
        if (r.subfolder_per_upload) {
          const label = `${uploader || 'Upload'} ${new Date().toISOString().slice(0, 19).replace('T', ' ').replace(/:/g, '-')}`;
          target = drive.createFolder(r.user_id, label, folder.id).id;
        }
        const stored = file.sink.adopt(hash);
        const entry = drive.createFile(r.user_id, { name: file.head.filename ?? 'upload', parentId: target, stored, mime: file.head.contentType, collision: 'keep_both' });
        db.prepare('UPDATE file_requests SET upload_count = upload_count + 1, total_uploaded_bytes = total_uploaded_bytes + ?, updated_at = ? WHERE id = ?').run(stored.size, now(), r.id);
        service.publish(r.user_id, 'UploadRequestFulfilled', { request_id: r.id, entry_id: entry.id, name: entry.name, size: entry.size });
        return json({ success: true, name: entry.name, size: entry.size }, 201);
      } finally {
        await form.discard();
      }
    },
    { auth: 'none', maxBody: 50 * 1024 * 1024 + 64 * 1024, body: 'stream' },
  );
}
