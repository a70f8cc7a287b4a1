import { readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sha256 } from '../src/testing/upload-client.ts';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
let fixture: Server;
let fixtureUrl: string;
const fixtureBytes = Buffer.alloc(200_000, 7);

beforeAll(async () => {
  t = await startTestService();
  // The web that web imports fetch from: a loopback host of the suite's own.
  fixture = createServer((req, res) => {
    if (req.url === '/missing') return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': fixtureBytes.length, 'Content-Disposition': 'attachment; filename="clip.mp4"' });
    res.end(fixtureBytes);
  });
  await new Promise<void>((ok) => fixture.listen(0, '127.0.0.1', () => ok()));
  fixtureUrl = `http://127.0.0.1:${(fixture.address() as AddressInfo).port}`;
});
afterAll(async () => {
  await t.close();
  await new Promise<void>((ok) => fixture.close(() => ok()));
});

describe('sharing', () => {
  it('creates one public link per entry, protects it with a hashed password and an expiry, rerolls and revokes it', async () => {
    const u = await t.user([{ name: 'doc.txt', content: 'shared text' }]);
    const id = u.ids['doc.txt'];
    const created = await u.api.post('drive/share', { drive_entry_id: id, type: 'link', permission: 'view' });
    expect(created.status).toBe(201);
    const share = created.body.share;
    expect((await u.api.post('drive/share', { drive_entry_id: id, type: 'link', permission: 'view' })).body.share.id).toBe(share.id);
    expect((await u.api.get(`drive/entries/${id}/shares`)).body.shares).toMatchObject([{ id: share.id, token: share.token, password: null, is_active: true }]);
    expect((await u.api.get(`drive/entries/${id}`)).body.data.share_url).toBe(`${t.url}/s/${share.token}`);
    expect(await (await fetch(`${t.url}/s/${share.token}`)).text()).toBe('shared text');

    expect((await u.api.put(`drive/share/${share.id}`, { permission: 'view', expires_at: null, password: 'abc' })).status).toBe(422);
    const overlong = await u.api.put(`drive/share/${share.id}`, { permission: 'view', expires_at: null, password: 'p'.repeat(256) });
    expect([overlong.status, overlong.body.message]).toEqual([422, 'The password may not be greater than 255 characters.']);
    expect((await fetch(`${t.url}/s/${share.token}`)).status).toBe(200);
    const withPw = await u.api.put(`drive/share/${share.id}`, { permission: 'view', expires_at: new Date(Date.now() + 3600_000).toISOString(), password: ' open sesame ' });
    expect(withPw.body.share.password).toBe('********');
    const stored = t.service.db.prepare('SELECT password_hash FROM shares WHERE id = ?').get(share.id) as { password_hash: string };
    expect(stored.password_hash).toMatch(/^scrypt\$/);
    expect(stored.password_hash).not.toContain('open sesame');
    const post = (password: string) => fetch(`${t.url}/s/${share.token}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password }) });
    expect((await fetch(`${t.url}/s/${share.token}`)).status).toBe(401);
    expect((await post('wrong')).status).toBe(403);
    expect(await (await post('open sesame')).text()).toBe('shared text');

    await u.api.put(`drive/share/${share.id}`, { permission: 'view', expires_at: new Date(Date.now() - 1000).toISOString(), remove_password: true });
    expect((await fetch(`${t.url}/s/${share.token}`)).status).toBe(410);
    await u.api.put(`drive/share/${share.id}`, { permission: 'view', expires_at: null });
    const rerolled = (await u.api.post(`drive/share/${share.id}/reroll`)).body;
    expect(rerolled.token).not.toBe(share.token);
    expect(rerolled.share.token).toBe(rerolled.token);
    expect((await fetch(`${t.url}/s/${share.token}`)).status).toBe(404);
    expect((await fetch(`${t.url}/s/${rerolled.token}`)).status).toBe(200);

    const stranger = await t.user();
    expect((await stranger.api.delete(`drive/share/${share.id}`)).status).toBe(404);
    expect((await u.api.delete(`drive/share/${share.id}`)).status).toBe(200);
    expect((await fetch(`${t.url}/s/${rerolled.token}`)).status).toBe(404);
    expect((await u.api.get(`drive/entries/${id}/shares`)).body.shares).toEqual([]);
  });
});

describe('file requests', () => {
  it('creates a request into a new folder, edits and closes it, and counts public uploads', async () => {
    const u = await t.user([{ name: 'Inbox', children: [] }]);
    const created = await u.api.post('drive/requests', { name: '', description: null, require_uploader_info: false, subfolder_per_upload: false, new_folder_name: 'Receipts', max_file_size: 1_500_000, password: 'pw12' });
    expect(created.status).toBe(201);
    const r = created.body.data;
    expect(r).toMatchObject({ name: 'Receipts', folder_name: 'Receipts', status: 'active', is_password_protected: true, max_file_size: 1_500_000, upload_count: 0 });
    expect(r).not.toHaveProperty('password');

    const overlong = await u.api.put(`drive/requests/${r.id}`, { name: 'Receipts', password: 'p'.repeat(256) });
    expect([overlong.status, overlong.body.message]).toEqual([422, 'The password may not be greater than 255 characters.']);
    expect((await u.api.put(`drive/requests/${r.id}`, { name: 'Receipts', password: 'p'.repeat(255) })).status).toBe(200);
    const edited = await u.api.put(`drive/requests/${r.id}`, { name: 'Receipts 2026', description: 'PDF only', require_uploader_info: true, subfolder_per_upload: false, clear_password: true, max_uploads: 2 });
    expect(edited.body.data).toMatchObject({ name: 'Receipts 2026', is_password_protected: false, max_uploads: 2, max_file_size: 1_500_000 });

    const upload = (name: string, who = 'Ann', email = 'ann@example.test') => {
      const b = 'xyzBOUNDARY';
      const body = Buffer.from(
        `--${b}\r\nContent-Disposition: form-data; name="name"\r\n\r\n${who}\r\n--${b}\r\nContent-Disposition: form-data; name="email"\r\n\r\n${email}\r\n` +
          `--${b}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\nContent-Type: application/pdf\r\n\r\n%PDF-1\r\n--${b}--\r\n`,
      );
      return fetch(`${t.url}/request/${r.slug}`, { method: 'POST', headers: { 'Content-Type': `multipart/form-data; boundary=${b}` }, body });
    };
    expect((await upload('a.pdf', '')).status).toBe(422);
    expect((await upload('a.pdf')).status).toBe(201);
    expect((await upload('b.pdf')).status).toBe(201);
    expect((await upload('c.pdf')).status).toBe(410);
    const listed = (await u.api.get('drive/requests')).body.data;
    expect(listed).toMatchObject([{ id: r.id, upload_count: 2, total_uploaded_bytes: 12 }]);
    const folder = (await u.api.get('drive/entries', { parent_id: r.drive_entry_id })).body.files.map((f: any) => f.name);
    expect(folder.sort()).toEqual(['a.pdf', 'b.pdf']);

    expect((await u.api.put(`drive/requests/${r.id}`, { status: 'inactive' })).body.data.status).toBe('inactive');
    expect((await u.api.put(`drive/requests/${r.id}`, { status: 'closed' })).status).toBe(422);
    expect((await u.api.delete(`drive/requests/${r.id}`)).status).toBe(200);
    expect((await u.api.get('drive/requests')).body.data).toEqual([]);
  });

  it("serves the link's page: the request's words as text and a form that sends a file back to the link", async () => {
    const u = await t.user([{ name: 'Inbox', children: [] }]);
    const made = await u.api.post('drive/requests', { name: 'Scans <b>', description: 'Both <i>sides</i>', new_folder_name: 'Scans', password: 'pw12', require_uploader_info: true });
    const r = made.body.data;
    const open = async (slug: string) => {
      const res = await fetch(`${t.url}/request/${slug}`);
      return { status: res.status, type: res.headers.get('content-type'), html: await res.text() };
    };
    const shown = await open(r.slug);
    expect([shown.status, shown.type]).toEqual([200, 'text/html; charset=utf-8']);
    expect(shown.html).toContain('<h2>Scans &lt;b&gt;</h2>');
    expect(shown.html).toContain('<p>Both &lt;i&gt;sides&lt;/i&gt;</p>');
    expect(shown.html).toContain(`<form method="post" enctype="multipart/form-data" action="/request/${r.slug}">`);
    for (const input of ['name="name"', 'name="email"', 'type="password" name="password"', 'type="file" name="file"']) expect(shown.html).toContain(input);

    // A request that takes no more files says why, as its uploads are told.
    await u.api.put(`drive/requests/${r.id}`, { status: 'inactive' });
    const closed = await open(r.slug);
    expect([closed.status, closed.html.includes('This upload link is closed.'), closed.html.includes('<form')]).toEqual([410, true, false]);
    expect((await open('no-such-link')).status).toBe(404);
  });
});

describe('duplicates', () => {
  it('groups copies by content, filters and pages them, and deletes the removed copies for good', async () => {
    const u = await t.user([
      { name: 'A', children: [{ name: 'x.txt', content: 'same' }, { name: 'y.txt', content: 'other' }] },
      { name: 'B', children: [{ name: 'x.txt', content: 'same' }, { name: 'z.txt', content: 'other' }] },
      { name: 'copy.txt', content: 'same' },
      { name: 'single.txt', content: 'unique' },
    ]);
    const list = (q: Record<string, string | number> = {}) => u.api.get('drive/duplicates', { phase: 'checksum', sort: 'size_desc', per_page: 10, page: 1, ...q });
    const all = (await list()).body;
    expect(all.meta).toMatchObject({ total: 2, reclaimable_bytes: 4 * 2 + 5, last_page: 1 });
    expect(all.data[0]).toMatchObject({ checksum: sha256(Buffer.from('same')), count: 3, reclaimable_size: 8, original: { id: u.ids['A/x.txt'] } });
    expect((await list({ filter_same_name: 1 })).body.data.map((g: any) => g.count)).toEqual([]);
    expect((await list({ filter_diff_name: 1 })).body.meta.total).toBe(2);
    expect((await list({ per_page: 1, page: 2 })).body).toMatchObject({ meta: { current_page: 2, last_page: 2 }, data: [{ count: 2 }] });
    expect((await list({ phase: 'thumbnail' })).body.data).toEqual([]);

    const same = sha256(Buffer.from('same'));
    const used = async () => (await u.api.get('user')).body.data.used_storage as number;
    const before = await used();
    await u.api.post('drive/duplicates/delete-newest', { checksum: same, phase: 'checksum' });
    expect((await u.api.get(`drive/entries/${u.ids['copy.txt']}`)).status).toBe(404);
    await u.api.post('drive/duplicates/keep-only', { entry_id: u.ids['B/z.txt'], phase: 'checksum' });
    await u.api.post('drive/duplicates/batch', { action: 'keep_oldest', groups: [{ checksum: same, phase: 'checksum' }] });
    for (const gone of ['copy.txt', 'A/y.txt', 'B/x.txt']) expect((await u.api.get(`drive/entries/${u.ids[gone]}`)).status).toBe(404);
    expect((await u.api.get('drive/trash')).body.entries.data).toEqual([]);
    // The space of the removed copies is free again.
    expect(before - (await used())).toBe(4 + 5 + 4);
    expect((await list()).body.meta.total).toBe(0);
    expect((await u.api.post('drive/duplicates/purge', { checksum: same, phase: 'checksum' })).status).toBe(404);
  });
});

describe('vault', () => {
  it('opens per session with a hashed PIN, guards vault entries, and moves entries in and out', async () => {
    const u = await t.user([{ name: 'secret.txt', content: 's' }, { name: 'Web Imports', folder_type: 'downloads', children: [] }]);
    expect((await u.api.get('drive/entries', { view: 'vault' })).status).toBe(403);
    expect((await u.api.get('drive/entries')).body.vault).toEqual({ is_unlocked: false, has_pin: false });
    expect((await u.api.post('drive/vault/setup', { pin: '12a4' })).status).toBe(422);
    expect((await u.api.post('drive/vault/setup', { pin: '1234' })).body).toMatchObject({ success: true, unlocked: true });
    expect((await u.api.post('drive/vault/setup', { pin: '9999' })).status).toBe(409);
    const pin = t.service.db.prepare('SELECT pin_hash FROM vault_pins WHERE user_id = ?').get(u.id) as { pin_hash: string };
    expect(pin.pin_hash).toMatch(/^scrypt\$/);

    expect((await u.api.post('drive/vault/move-in', { ids: [u.ids['Web Imports']] })).status).toBe(422);
    await u.api.post('drive/vault/move-in', { ids: [u.ids['secret.txt']] });
    const vault = (await u.api.get('drive/entries', { view: 'vault' })).body;
    expect(vault.files.map((f: any) => [f.name, f.is_vault])).toEqual([['secret.txt', true]]);
    expect(vault.vault).toEqual({ is_unlocked: true, has_pin: true });
    expect((await u.api.get('drive/entries')).body.files).toEqual([]);

    // Another session of the same user is still locked.
    const second = u.api.withToken(t.service.accounts.issueToken(u.id, { device_id: 'laptop' }).token);
    expect((await second.get('drive/entries', { view: 'vault' })).status).toBe(403);
    expect((await second.get(`drive/entries/${u.ids['secret.txt']}`)).status).toBe(403);
    await u.api.post('drive/vault/lock');
    for (const path of [`drive/entries/${u.ids['secret.txt']}`, `drive/entries/${u.ids['secret.txt']}/download`]) {
      expect((await u.api.get(path)).status, path).toBe(403);
    }
    expect((await u.api.get('drive/tree', { is_vault: 1 })).body.tree[0].children).toEqual([]);
    await u.api.post('drive/vault/unlock', { pin: '1234' });
    await u.api.post('drive/vault/move-out', { ids: [u.ids['secret.txt']] });
    expect((await u.api.get('drive/entries')).body.files.map((f: any) => f.name)).toEqual(['secret.txt']);

    expect((await u.api.post('drive/vault/change-pin', { current_pin: '0000', new_pin: '5678', new_pin_confirmation: '5678' })).status).toBe(422);
    expect((await u.api.post('drive/vault/change-pin', { current_pin: '1234', new_pin: '5678', new_pin_confirmation: '5678' })).status).toBe(200);
    await u.api.post('drive/vault/lock');
    expect((await u.api.post('drive/vault/unlock', { pin: '1234' })).status).toBe(422);
    expect((await u.api.post('drive/vault/unlock', { pin: '5678' })).body.unlocked).toBe(true);
  });

  it('moves entries across spaces through drive/move, and keeps what is made inside the vault there', async () => {
    const u = await t.user([
      { name: 'Plans', children: [{ name: 'Deep', children: [{ name: 'deep.txt', content: 'd' }] }] },
      { name: 'loose.txt', content: 'l' },
      { name: 'Archive', children: [] },
      { name: 'Web Imports', folder_type: 'downloads', children: [] },
    ]);
    const id = (name: string) => u.ids[{ Deep: 'Plans/Deep', 'deep.txt': 'Plans/Deep/deep.txt' }[name] ?? name];
    const spaceOf = (entry: number) => (t.service.db.prepare('SELECT is_vault, parent_id FROM entries WHERE id = ?').get(entry) as { is_vault: number; parent_id: number | null });
    const move = (ids: number[], parent_id: number | null, is_vault?: boolean) => u.api.post('drive/move', is_vault === undefined ? { ids, parent_id } : { ids, parent_id, is_vault });

    // Locked (no PIN yet), nothing crosses.
    expect((await move([u.ids['loose.txt']], null, true)).status).toBe(403);
    await u.api.post('drive/vault/setup', { pin: '1234' });

    // In: a folder with everything below it, to the vault's top level.
    expect((await move([u.ids.Plans], null, true)).status).toBe(200);
    for (const name of ['Plans', 'Deep', 'deep.txt']) expect(spaceOf(id(name)).is_vault, name).toBe(1);
    // In, into a vault folder: the folder's own space decides when none is named.
    expect((await move([u.ids['loose.txt']], id('Deep'))).status).toBe(200);
    expect(spaceOf(u.ids['loose.txt'])).toEqual({ is_vault: 1, parent_id: id('Deep') });
    // A folder made inside a vault folder, and one made at the vault's top level.
    const inside = (await u.api.post('drive/folders', { name: 'Inner', parent_id: u.ids.Plans })).body.data;
    const top = (await u.api.post('drive/folders', { name: 'Top', parent_id: null, is_vault: true })).body.data;
    expect([inside.is_vault, top.is_vault]).toEqual([true, true]);
    expect((await u.api.get('drive/entries')).body.folders.map((f: any) => f.name).sort()).toEqual(['Archive', 'Web Imports']);
    // The system folders stay in the drive; a space that contradicts the folder is refused.
    expect((await move([u.ids['Web Imports']], null, true)).status).toBe(422);
    expect((await move([u.ids.Archive], u.ids.Plans, false)).status).toBe(422);

    // Out: to the drive's top level, and into a drive folder.
    expect((await move([u.ids['loose.txt']], null, false)).status).toBe(200);
    expect(spaceOf(u.ids['loose.txt'])).toEqual({ is_vault: 0, parent_id: null });
    await u.api.post('drive/vault/lock');
    expect((await move([u.ids.Plans], u.ids.Archive)).status).toBe(403);
    await u.api.post('drive/vault/unlock', { pin: '1234' });
    expect((await move([u.ids.Plans], u.ids.Archive)).status).toBe(200);
    for (const name of ['Plans', 'Deep', 'deep.txt']) expect(spaceOf(id(name)).is_vault, name).toBe(0);
    expect(spaceOf(inside.id).is_vault).toBe(0);
  });

  it('refuses every unlock for a while after repeated wrong PINs, across sessions', async () => {
    await t.harness.configure({ vault: { max_attempts: 3, lockout_ms: 60_000 } });
    try {
      const u = await t.user();
      await u.api.post('drive/vault/setup', { pin: '4321' });
      for (let i = 0; i < 2; i++) expect((await u.api.post('drive/vault/unlock', { pin: '0000' })).status).toBe(422);
      const third = await u.api.post('drive/vault/unlock', { pin: '0000' });
      expect(third.status).toBe(429);
      expect(third.body.message).toMatch(/Too many incorrect PIN attempts/);
      expect(Number(third.headers.get('retry-after'))).toBeGreaterThan(0);
      // The right PIN does not get through during the lock-out, from this or another session.
      expect((await u.api.post('drive/vault/unlock', { pin: '4321' })).status).toBe(429);
      const other = u.api.withToken(t.service.accounts.issueToken(u.id, { device_id: 'other' }).token);
      expect((await other.post('drive/vault/unlock', { pin: '4321' })).status).toBe(429);
    } finally {
      await t.harness.configure({ vault: { max_attempts: 5, lockout_ms: 60_000 } });
    }
  });
});

describe('remote downloads', () => {
  it('inspects and imports a loopback link with progress over time, into the Web Imports folder', async () => {
    await t.harness.configure({ remote_downloads: { bytes_per_second: 400_000 } });
    try {
      const u = await t.user();
      const caps = (await u.api.get('drive/remote-downloads/capabilities')).body;
      expect(caps).toMatchObject({ vesper_available: true, vesper_hosts: [] });
      const inspected = (await u.api.post('drive/remote-downloads/inspect', { url: `${fixtureUrl}/v/clip`, options: { quality: 'best', limit: 0 } })).body;
      expect(inspected).toMatchObject({ success: true, can_download: true, title: 'clip.mp4', total_items: 1, items: [{ estimated_size: fixtureBytes.length }] });
      const refused = await u.api.post('drive/remote-downloads/inspect', { url: 'https://example.com/a.zip', options: {} });
      expect(refused.status).toBe(422);
      expect(refused.body).toMatchObject({ success: false, can_download: false });

      const started = await u.api.post('drive/remote-downloads', { parent_id: null, is_vault: false, options: { quality: 'best', limit: 0, destination_type: 'downloads' }, urls: [`${fixtureUrl}/v/clip`, `${fixtureUrl}/missing`] });
      expect(started.status).toBe(201);
      const [ok, missing] = started.body.downloads;
      const seen: number[] = [];
      let rec: any;
      for (let i = 0; i < 100; i++) {
        rec = (await u.api.get(`drive/remote-downloads/${ok.id}/status`)).body.download;
        seen.push(rec.progress_percent);
        if (rec.status === 'completed') break;
        await new Promise((r) => setTimeout(r, 50));
      }
      expect(rec).toMatchObject({ status: 'completed', progress_percent: 100, title: 'clip.mp4', target_folder_name: 'Web Imports' });
      expect(seen.some((p) => p > 0 && p < 100)).toBe(true);
      const entry = (await u.api.get(`drive/entries/${rec.entry_id}`)).body.data;
      expect(entry).toMatchObject({ name: 'clip.mp4', size: fixtureBytes.length, hash: sha256(fixtureBytes) });
      const failed = (await u.api.get(`drive/remote-downloads/${missing.id}/status`)).body.download;
      expect(failed).toMatchObject({ status: 'failed', error_message: 'The source answered 404.' });
      expect((await u.api.post(`drive/remote-downloads/${ok.id}/retry`)).body.message).toBe('Nothing to retry.');
      expect((await u.api.post(`drive/remote-downloads/${missing.id}/retry`)).body.download.status).toBe('queued');
      expect((await u.api.delete(`drive/remote-downloads/${ok.id}`)).status).toBe(200);
      expect((await u.api.get(`drive/remote-downloads/${ok.id}/status`)).status).toBe(404);
    } finally {
      await t.harness.configure({ remote_downloads: { bytes_per_second: 8 * 1024 * 1024 } });
    }
  });

  it('cancels a running import', async () => {
    await t.harness.configure({ remote_downloads: { bytes_per_second: 50_000 } });
    try {
      const u = await t.user();
      const { download } = (await u.api.post('drive/remote-downloads', { parent_id: null, url: `${fixtureUrl}/slow` })).body;
      expect((await u.api.post(`drive/remote-downloads/${download.id}/cancel`)).body.download.status).toBe('cancelled');
      await new Promise((r) => setTimeout(r, 100));
      expect((await u.api.get(`drive/remote-downloads/${download.id}/status`)).body.download.status).toBe('cancelled');
      expect((await u.api.get('drive/folders/downloads')).body.data.files_count).toBe(0);
    } finally {
      await t.harness.configure({ remote_downloads: { bytes_per_second: 8 * 1024 * 1024 } });
    }
  });

  it('keeps provider cookies encrypted at rest and never answers them', async () => {
    const u = await t.user();
    const saved = await u.api.post('drive/remote-downloads/credentials/instagram', { cookies: { sessionid: 'SECRET-SESSION', csrftoken: 'tok' }, account_username: 'ann', account_avatar_url: null, provider_user_id: null });
    expect(saved.body.credential).toMatchObject({ connected: true, status: 'active', account_username: 'ann' });
    const listed = await u.api.get('drive/remote-downloads/credentials', { include_cookies: 1 });
    expect(listed.body.providers.instagram).toMatchObject({ connected: true, account_username: 'ann' });
    expect(listed.text + saved.text).not.toContain('SECRET-SESSION');
    expect(readFileSync(join(t.service.dataDir, 'service.sqlite')).includes('SECRET-SESSION')).toBe(false);
    expect(t.service.remoteCookies!(u.id, 'instagram')).toEqual({ sessionid: 'SECRET-SESSION', csrftoken: 'tok' });
    expect((await u.api.post('drive/remote-downloads/credentials/myspace', { cookies: { a: 'b' } })).status).toBe(404);
    expect((await u.api.delete('drive/remote-downloads/credentials/instagram')).body.success).toBe(true);
    expect((await u.api.get('drive/remote-downloads/credentials')).body.providers.instagram.connected).toBe(false);
  });
});
