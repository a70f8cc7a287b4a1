import { randomBytes } from 'node:crypto';
import { hashPassword, LINK_PASSWORD_TOO_LONG, MAX_LINK_PASSWORD, verifyPassword } from '../accounts.ts';
import { now } from '../db.ts';
import { type EntryRow, parseId } from '../drive.ts';
import { HttpError, json, notFound, type RequestContext, type Router, unprocessable } from '../http/router.ts';
import type { Service } from '../service.ts';
import { contentDisposition, pathId, sendFile } from './listing.ts';

const P = '/api/client/v1/drive';
/** The password is never sent back; a set one shows as this placeholder. */
const PASSWORD_PLACEHOLDER = '********';

interface ShareRow {
  id: number;
  entry_id: number;
  user_id: number;
  token: string;
  permission: string;
  password_hash: string | null;
  expires_at: string | null;
  is_active: number;
  created_at: string;
  updated_at: string;
}

function newToken(): string {
  return randomBytes(12).toString('base64url');
}

function parseExpiry(value: unknown): string | null {
  if (value === null || value === undefined || value === '') return null;
  const t = typeof value === 'string' ? Date.parse(value) : NaN;
  if (!Number.isFinite(t)) throw unprocessable('The expires_at field must be a date and time.', { expires_at: ['Must be an ISO 8601 date and time.'] });
  return new Date(t).toISOString();
}

export default function sharingRoutes(router: Router, service: Service): void {
  const { db, drive } = service;
  const uid = (ctx: RequestContext) => ctx.session!.user.id;

  const present = (s: ShareRow) => ({
    id: s.id,
    drive_entry_id: s.entry_id,
    token: s.token,
    type: 'link',
    permission: s.permission,
    password: s.password_hash ? PASSWORD_PLACEHOLDER : null,
    has_password: !!s.password_hash,
    expires_at: s.expires_at,
    user_id: null,
    is_active: s.is_active === 1,
    url: `${service.baseUrl()}/s/${s.token}`,
    created_at: s.created_at,
    updated_at: s.updated_at,
  });

  /** A share of the caller's; someone else's is "not found". */
  const ownShare = (ctx: RequestContext): ShareRow => {
    const row = db.prepare('SELECT * FROM shares WHERE id = ?').get(pathId(ctx.params.id)) as ShareRow | undefined;
    if (!row || row.user_id !== uid(ctx)) throw notFound('Share not found.');
    return row;
  };

  const changed = (userId: number, entryId: number) => {
    const entry = drive.row(entryId);
    if (entry) drive.onChange(userId, 'DriveEntryUpdated', drive.present([entry], userId));
  };

  router.get(`${P}/entries/:id/shares`, (ctx) => {
    const entry = drive.owned(uid(ctx), pathId(ctx.params.id));
    const rows = db.prepare('SELECT * FROM shares WHERE entry_id = ? ORDER BY id').all(entry.id) as ShareRow[];
    return { shares: rows.map(present) };
  });

  router.post(`${P}/share`, (ctx) => {
    const body = ctx.json();
    const entry = drive.owned(uid(ctx), parseId(body.drive_entry_id, 'drive_entry_id'));
    if (entry.in_trash) throw unprocessable('Items in the trash cannot be shared.');
    if (entry.is_vault) throw unprocessable('Items in the vault cannot be shared.');
    if (body.type !== undefined && body.type !== 'link') throw unprocessable('Only link shares can be created.', { type: ['The selected type is invalid.'] });
    const permission = body.permission === undefined ? 'view' : body.permission;
    if (permission !== 'view' && permission !== 'edit') throw unprocessable('The permission must be "view" or "edit".', { permission: ['The selected permission is invalid.'] });
    // An entry has one public link: asking again gives the live one.
    const live = db.prepare('SELECT * FROM shares WHERE entry_id = ? AND is_active = 1 ORDER BY id LIMIT 1').get(entry.id) as ShareRow | undefined;
    if (live) return { share: present(live) };
    const t = now();
    const info = db
      .prepare('INSERT INTO shares (entry_id, user_id, token, permission, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)')
      .run(entry.id, uid(ctx), newToken(), permission, t, t);
    changed(uid(ctx), entry.id);
    return json({ share: present(db.prepare('SELECT * FROM shares WHERE id = ?').get(Number(info.lastInsertRowid)) as ShareRow) }, 201);
  });

  router.put(`${P}/share/:id`, async (ctx) => {
    const share = ownShare(ctx);
    const body = ctx.json();
    const sets: Record<string, unknown> = {};
    if (body.permission !== undefined) {
      if (body.permission !== 'view' && body.permission !== 'edit') throw unprocessable('The permission must be "view" or "edit".');
      sets.permission = body.permission;
    }
    if ('expires_at' in body) sets.expires_at = parseExpiry(body.expires_at);
    if (body.remove_password === true) sets.password_hash = null;
    else if (body.password !== undefined && body.password !== null) {
      if (typeof body.password !== 'string' || body.password.trim().length < 4) {
        throw unprocessable('The password must be at least 4 characters.', { password: ['The password must be at least 4 characters.'] });
      }
      if (body.password.trim().length > MAX_LINK_PASSWORD) throw unprocessable(LINK_PASSWORD_TOO_LONG, { password: [LINK_PASSWORD_TOO_LONG] });
      sets.password_hash = await hashPassword(body.password.trim());
    }
    const keys = Object.keys(sets);
    if (keys.length) {
      db.prepare(`UPDATE shares SET ${keys.map((k) => `${k} = @${k}`).join(', ')}, updated_at = @updated_at WHERE id = @id`).run({ ...sets, updated_at: now(), id: share.id });
      changed(uid(ctx), share.entry_id);
    }
    return { share: present(db.prepare('SELECT * FROM shares WHERE id = ?').get(share.id) as ShareRow) };
  });

  router.post(`${P}/share/:id/reroll`, (ctx) => {
    const share = ownShare(ctx);
    const token = newToken();
    db.prepare('UPDATE shares SET token = ?, updated_at = ? WHERE id = ?').run(token, now(), share.id);
    changed(uid(ctx), share.entry_id);
    return { share: present(db.prepare('SELECT * FROM shares WHERE id = ?').get(share.id) as ShareRow), token };
  });

  router.delete(`${P}/share/:id`, (ctx) => {
    const share = ownShare(ctx);
    db.prepare('DELETE FROM shares WHERE id = ?').run(share.id);
    changed(uid(ctx), share.entry_id);
    return { message: 'Share link revoked.' };
  });

  // ---- the public link --------------------------------------------------

  const openShare = async (ctx: RequestContext, password: unknown): Promise<{ share: ShareRow; entry: EntryRow }> => {
    const token = ctx.params.token;
    const share = /^[A-Za-z0-9_-]{8,64}$/.test(token) ? (db.prepare('SELECT * FROM shares WHERE token = ?').get(token) as ShareRow | undefined) : undefined;
    const entry = share ? drive.row(share.entry_id) : undefined;
    if (!share || !share.is_active || !entry || entry.in_trash || entry.is_vault) throw notFound('This link does not exist or was revoked.');
    if (share.expires_at && Date.parse(share.expires_at) <= Date.now()) throw new HttpError(410, 'This link has expired.');
    if (share.password_hash) {
      if (typeof password !== 'string' || password === '') throw new HttpError(401, 'This link is protected by a password.', { password_required: true });
      if (!(await verifyPassword(password, share.password_hash))) throw new HttpError(403, 'The password is incorrect.', { password_required: true });
    }
    return { share, entry };
  };

  const serve = (ctx: RequestContext, share: ShareRow, entry: EntryRow) => {
    if (entry.is_folder) {
      const children = db.prepare('SELECT * FROM entries WHERE parent_id = ? AND in_trash = 0 ORDER BY is_folder DESC, name_key, id').all(entry.id) as EntryRow[];
      return { share: { token: share.token, permission: share.permission, expires_at: share.expires_at }, entry: drive.presentOne(entry, entry.user_id), children: drive.present(children, entry.user_id) };
    }
    const path = drive.contentPath(entry);
    if (!path) throw notFound('The file contents are missing.');
    return sendFile(ctx, path, { 'Content-Type': entry.mime ?? 'application/octet-stream', 'Content-Disposition': contentDisposition('attachment', entry.name) });
  };

  router.get('/s/:token', async (ctx) => {
    const { share, entry } = await openShare(ctx, undefined);
    return serve(ctx, share, entry);
  }, { auth: 'none' });

  // The password travels in the body, never in the address.
  router.post('/s/:token', async (ctx) => {
    const { share, entry } = await openShare(ctx, ctx.json().password);
    return serve(ctx, share, entry);
  }, { auth: 'none' });
}
