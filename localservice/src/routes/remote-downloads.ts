import { createCipheriv, createDecipheriv, randomBytes } from 'node:crypto';
import { createWriteStream, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { now } from '../db.ts';
import { parseParent, validateName } from '../drive.ts';
import { HttpError, json, notFound, type RequestContext, type Router, unprocessable } from '../http/router.ts';
import type { Service } from '../service.ts';
import { dataDirSecret } from '../storage.ts';
import { pathId } from './listing.ts';

const P = '/api/client/v1/drive/remote-downloads';
const PROVIDERS = ['instagram'] as const;
const MAX_URLS = 50;

interface DownloadRow {
  id: number;
  user_id: number;
  source_url: string;
  title: string | null;
  status: 'queued' | 'downloading' | 'completed' | 'failed' | 'cancelled';
  total_bytes: number;
  bytes_downloaded: number;
  speed_bps: number;
  parent_id: number | null;
  target_folder_name: string | null;
  error_message: string | null;
  entry_id: number | null;
  created_at: string;
  updated_at: string;
  finished_at: string | null;
}

/**
 * Only loopback addresses are fetched: the stand-in has no internet, and a
 * service that fetches what its users name must not be turned against the
 * machines around it.
 */
export function fetchableUrl(text: unknown): URL {
  let url: URL;
  try {
    url = new URL(String(text ?? ''));
  } catch {
    throw unprocessable('The URL is not valid.', { url: ['The URL is not valid.'] });
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw unprocessable('Only http and https links can be imported.', { url: ['Unsupported scheme.'] });
  const host = url.hostname.replace(/^\[|\]$/g, '');
  const loopback = /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host) || host === 'localhost' || host === '::1';
  if (!loopback) throw unprocessable('This service can only import from loopback addresses.', { url: ['Not reachable from this service.'] });
  return url;
}

function fileNameFrom(url: URL, disposition: string | null): string {
  let name: string | null = null;
  if (disposition) {
    const star = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(disposition);
    const plain = /filename\s*=\s*"([^"]*)"|filename\s*=\s*([^;\s]+)/i.exec(disposition);
    try {
      name = star ? decodeURIComponent(star[1]) : plain ? (plain[1] ?? plain[2]) : null;
    } catch {
      name = null;
    }
  }
  if (!name) {
    const seg = url.pathname.split('/').filter(Boolean).pop();
    try {
      name = seg ? decodeURIComponent(seg) : null;
    } catch {
      name = seg ?? null;
    }
  }
  // A name from the other side is reduced to one safe segment.
  const clean = (name ?? '').split(/[\\/]/).pop()!.replace(/\0/g, '').trim();
  try {
    return validateName(clean || url.hostname);
  } catch {
    return 'download';
  }
}

export default function remoteDownloadRoutes(router: Router, service: Service): void {
  const { db, drive } = service;
  const uid = (ctx: RequestContext) => ctx.session!.user.id;
  const running = new Map<number, AbortController>();
  const workDir = join(service.dataDir, 'remote');
  mkdirSync(workDir, { recursive: true, mode: 0o700 });
  let credentialKey: Buffer | null = null;
  const key = () => (credentialKey ??= dataDirSecret(service.dataDir, 'credentials.key'));

  service.stoppers.add(() => {
    for (const c of running.values()) c.abort();
    running.clear();
  });

  const load = (id: number) => db.prepare('SELECT * FROM remote_downloads WHERE id = ?').get(id) as DownloadRow | undefined;
  const present = (r: DownloadRow) => {
    const done = r.status === 'completed';
    const progress = r.total_bytes > 0 ? Math.min(100, Math.floor((r.bytes_downloaded / r.total_bytes) * 100)) : done ? 100 : 0;
    return {
      id: r.id,
      title: r.title,
      source_url: r.source_url,
      status: r.status,
      total_bytes: r.total_bytes,
      bytes_downloaded: r.bytes_downloaded,
      progress_percent: done ? 100 : progress,
      speed_bps: r.status === 'downloading' ? r.speed_bps : 0,
      target_folder_id: r.parent_id,
      target_folder_name: r.target_folder_name,
      error_message: r.error_message,
      total_items: 1,
      completed_items: done ? 1 : 0,
      failed_items: r.status === 'failed' ? 1 : 0,
      entry_id: r.entry_id,
      created_at: r.created_at,
      updated_at: r.updated_at,
      finished_at: r.finished_at,
    };
  };
  const own = (ctx: RequestContext): DownloadRow => {
    const r = load(pathId(ctx.params.id));
    if (!r || r.user_id !== uid(ctx)) throw notFound('Remote download not found.');
    return r;
  };
  const update = (id: number, fields: Partial<DownloadRow>) => {
    const keys = Object.keys(fields);
    db.prepare(`UPDATE remote_downloads SET ${keys.map((k) => `${k} = @${k}`).join(', ')}, updated_at = @u WHERE id = @id`).run({ ...fields, u: now(), id });
  };

  /** Fetches one link into the drive, paced so that progress can be followed. */
  const run = async (id: number) => {
    const row = load(id);
    if (!row) return;
    const controller = new AbortController();
    running.set(id, controller);
    const tmp = join(workDir, `${id}-${randomBytes(4).toString('hex')}.part`);
    const settings = service.settings.remote_downloads;
    try {
      const url = fetchableUrl(row.source_url);
      const res = await fetch(url, { signal: controller.signal, redirect: 'manual' });
      if (res.status >= 300 && res.status < 400) throw new Error('The link redirects elsewhere; redirects are not followed.');
      if (!res.ok || !res.body) throw new Error(`The source answered ${res.status}.`);
      const total = Number(res.headers.get('content-length') ?? 0) || 0;
      if (total > settings.max_bytes) throw new Error(`The file is larger than ${settings.max_bytes} bytes.`);
      const title = row.title ?? fileNameFrom(url, res.headers.get('content-disposition'));
      update(id, { status: 'downloading', total_bytes: total, title });
      const out = createWriteStream(tmp, { mode: 0o600 });
      const started = Date.now();
      let got = 0;
      let lastWrite = 0;
      for await (const chunk of res.body as unknown as AsyncIterable<Uint8Array>) {
        got += chunk.length;
        if (got > settings.max_bytes) throw new Error(`The file is larger than ${settings.max_bytes} bytes.`);
        if (!out.write(chunk)) await new Promise<void>((r) => out.once('drain', () => r()));
        const due = (got / settings.bytes_per_second) * 1000 - (Date.now() - started);
        if (due > 0) await new Promise((r) => setTimeout(r, due));
        if (Date.now() - lastWrite > 100) {
          lastWrite = Date.now();
          const seconds = Math.max(0.001, (Date.now() - started) / 1000);
          update(id, { bytes_downloaded: got, speed_bps: Math.round(got / seconds) });
        }
        if (controller.signal.aborted) throw new Error('cancelled');
      }
      await new Promise<void>((ok, fail) => {
        out.on('error', fail);
        out.end(() => ok());
      });
      const stored = await service.objects.putFiles([tmp]);
      const current = load(id);
      if (!current || current.status === 'cancelled') return;
      let parentId = current.parent_id;
      if (parentId !== null) {
        const folder = drive.row(parentId);
        if (!folder || folder.in_trash) parentId = drive.downloadsFolder(current.user_id).id;
      }
      const entry = drive.createFile(current.user_id, { name: title, parentId, stored, collision: 'keep_both' });
      update(id, { status: 'completed', bytes_downloaded: stored.size, total_bytes: stored.size, entry_id: entry.id, finished_at: now(), speed_bps: 0 });
    } catch (e) {
      if (load(id)) {
        if (controller.signal.aborted) update(id, { status: 'cancelled', error_message: 'Cancelled', finished_at: now(), speed_bps: 0 });
        else update(id, { status: 'failed', error_message: (e as Error).message || 'Remote download failed', finished_at: now(), speed_bps: 0 });
      }
    } finally {
      running.delete(id);
      rmSync(tmp, { force: true });
    }
  };

  const start = (id: number) => {
    run(id).catch(() => {});
  };

  router.get(`${P}/capabilities`, () => {
    const s = service.settings.remote_downloads;
    return { vesper_available: s.vesper_available, vesper_hosts: s.vesper_hosts, max_bytes: s.max_bytes, providers: [...PROVIDERS] };
  });

  router.post(`${P}/inspect`, async (ctx) => {
    const body = ctx.json();
    let url: URL;
    try {
      url = fetchableUrl(body.url);
    } catch (e) {
      throw new HttpError(422, (e as Error).message, { success: false, can_download: false });
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 10_000);
    try {
      const res = await fetch(url, { method: 'GET', signal: controller.signal, redirect: 'manual' });
      controller.abort(); // only the headers are needed
      if (!res.ok) throw new HttpError(422, `The link answered ${res.status}.`, { success: false, can_download: false });
      const size = Number(res.headers.get('content-length') ?? 0) || null;
      const filename = fileNameFrom(url, res.headers.get('content-disposition'));
      return {
        success: true,
        can_download: true,
        title: filename,
        site: url.host,
        creator_name: null,
        avatar_url: null,
        total_items: 1,
        items: [{ filename, title: filename, url: url.toString(), thumbnail_url: null, estimated_size: size }],
        supports_quality: false,
        available_resolutions: [],
      };
    } catch (e) {
      if (e instanceof HttpError) throw e;
      throw new HttpError(422, 'Could not reach the link.', { success: false, can_download: false });
    } finally {
      clearTimeout(timer);
    }
  });

  router.get(P, (ctx) => {
    const rows = db.prepare('SELECT * FROM remote_downloads WHERE user_id = ? ORDER BY id DESC').all(uid(ctx)) as DownloadRow[];
    return { downloads: rows.map(present) };
  });

  router.post(P, (ctx) => {
    const body = ctx.json();
    const userId = uid(ctx);
    const list = body.urls !== undefined ? body.urls : [body.url];
    if (!Array.isArray(list) || list.length === 0 || list.some((u) => typeof u !== 'string')) throw unprocessable('Give a url or a list of urls.', { url: ['Required.'] });
    if (list.length > MAX_URLS) throw unprocessable(`At most ${MAX_URLS} links can be imported at once.`);
    const urls = (list as string[]).map((u) => fetchableUrl(u).toString());
    if (body.is_vault === true) throw unprocessable('Web imports cannot go into the vault.');
    let parentId = parseParent(body.parent_id);
    let folderName: string;
    if (parentId === null) {
      const folder = drive.downloadsFolder(userId);
      parentId = folder.id;
      folderName = folder.name;
    } else {
      drive.checkTarget(userId, parentId, false);
      folderName = drive.row(parentId)!.name;
    }
    const t = now();
    const insert = db.prepare(
      `INSERT INTO remote_downloads (user_id, source_url, status, parent_id, target_folder_name, options, created_at, updated_at) VALUES (?, ?, 'queued', ?, ?, ?, ?, ?)`,
    );
    const ids = urls.map((u) => Number(insert.run(userId, u, parentId, folderName, JSON.stringify(body.options ?? {}), t, t).lastInsertRowid));
    for (const id of ids) start(id);
    const downloads = ids.map((id) => present(load(id)!));
    return json({ success: true, downloads, ...(downloads.length === 1 ? { download: downloads[0] } : {}) }, 201);
  });

  router.get(`${P}/:id/status`, (ctx) => ({ download: present(own(ctx)) }));

  router.post(`${P}/:id/cancel`, (ctx) => {
    const r = own(ctx);
    if (r.status !== 'queued' && r.status !== 'downloading') throw unprocessable('Nothing to cancel.');
    update(r.id, { status: 'cancelled', error_message: 'Cancelled', finished_at: now(), speed_bps: 0 });
    running.get(r.id)?.abort();
    return { success: true, download: present(load(r.id)!) };
  });

  router.post(`${P}/:id/retry`, (ctx) => {
    const r = own(ctx);
    if (r.status !== 'failed' && r.status !== 'cancelled') throw unprocessable('Nothing to retry.');
    update(r.id, { status: 'queued', error_message: null, bytes_downloaded: 0, total_bytes: 0, finished_at: null, entry_id: null });
    start(r.id);
    return { success: true, download: present(load(r.id)!) };
  });

  router.delete(`${P}/:id`, (ctx) => {
    const r = own(ctx);
    running.get(r.id)?.abort();
    db.prepare('DELETE FROM remote_downloads WHERE id = ?').run(r.id);
    return { success: true };
  });

  // ---- provider credentials ---------------------------------------------

  const provider = (ctx: RequestContext): string => {
    const p = ctx.params.provider;
    if (!(PROVIDERS as readonly string[]).includes(p)) throw notFound('Unknown provider.');
    return p;
  };
  const presentCredential = (r: { account_username: string | null; account_avatar_url: string | null; status: string; last_verified_at: string } | undefined) => ({
    connected: !!r,
    status: r ? r.status : null,
    account_username: r?.account_username ?? null,
    account_avatar_url: r?.account_avatar_url ?? null,
    last_verified_at: r?.last_verified_at ?? null,
  });

  // Cookies are never answered back, whatever the query asks for.
  router.get(`${P}/credentials`, (ctx) => {
    const rows = db.prepare('SELECT * FROM remote_credentials WHERE user_id = ?').all(uid(ctx)) as { provider: string; account_username: string | null; account_avatar_url: string | null; status: string; last_verified_at: string }[];
    const providers: Record<string, unknown> = {};
    for (const p of PROVIDERS) providers[p] = presentCredential(rows.find((r) => r.provider === p));
    return { providers };
  });

  router.post(`${P}/credentials/:provider`, (ctx) => {
    const p = provider(ctx);
    const body = ctx.json();
    const cookies = body.cookies;
    if (!cookies || typeof cookies !== 'object' || Array.isArray(cookies) || Object.keys(cookies).length === 0 || Object.values(cookies).some((v) => typeof v !== 'string')) {
      throw unprocessable('The cookies field must map cookie names to values.', { cookies: ['Required.'] });
    }
    const text = (v: unknown) => (typeof v === 'string' && v ? v.slice(0, 500) : null);
    // Bound to the user and provider, so a stored value cannot be moved to another account.
    const iv = randomBytes(12);
    const cipher = createCipheriv('aes-256-gcm', key(), iv);
    cipher.setAAD(Buffer.from(`${uid(ctx)}:${p}`));
    const sealed = Buffer.concat([iv, cipher.update(JSON.stringify(cookies), 'utf8'), cipher.final()]);
    const enc = Buffer.concat([sealed.subarray(0, 12), cipher.getAuthTag(), sealed.subarray(12)]).toString('base64');
    db.prepare(
      `INSERT INTO remote_credentials (user_id, provider, cookies_enc, account_username, account_avatar_url, provider_user_id, status, last_verified_at)
       VALUES (?, ?, ?, ?, ?, ?, 'active', ?)
       ON CONFLICT(user_id, provider) DO UPDATE SET cookies_enc = excluded.cookies_enc, account_username = excluded.account_username,
         account_avatar_url = excluded.account_avatar_url, provider_user_id = excluded.provider_user_id, status = 'active', last_verified_at = excluded.last_verified_at`,
    ).run(uid(ctx), p, enc, text(body.account_username), text(body.account_avatar_url), text(body.provider_user_id), now());
    const row = db.prepare('SELECT * FROM remote_credentials WHERE user_id = ? AND provider = ?').get(uid(ctx), p) as Parameters<typeof presentCredential>[0];
    return { success: true, credential: { provider: p, ...presentCredential(row) } };
  });

  router.delete(`${P}/credentials/:provider`, (ctx) => {
    const p = provider(ctx);
    db.prepare('DELETE FROM remote_credentials WHERE user_id = ? AND provider = ?').run(uid(ctx), p);
    return { success: true };
  });

  /** For the service's own use of a credential; not reachable over the interface. */
  service.remoteCookies = (userId: number, p: string): Record<string, string> | null => {
    const row = db.prepare('SELECT cookies_enc FROM remote_credentials WHERE user_id = ? AND provider = ?').get(userId, p) as { cookies_enc: string } | undefined;
    if (!row) return null;
    const raw = Buffer.from(row.cookies_enc, 'base64');
    const decipher = createDecipheriv('aes-256-gcm', key(), raw.subarray(0, 12));
    decipher.setAAD(Buffer.from(`${userId}:${p}`));
    decipher.setAuthTag(raw.subarray(12, 28));
    return JSON.parse(Buffer.concat([decipher.update(raw.subarray(28)), decipher.final()]).toString('utf8'));
  };
}
