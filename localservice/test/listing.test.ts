import Database from 'better-sqlite3';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { rebuildFolderStats } from '../src/db.ts';
import { uploadSingle } from '../src/testing/upload-client.ts';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
beforeAll(async () => {
  t = await startTestService();
});
afterAll(() => t.close());

/** The kept folder counts, and the same counted again from the entries (the recount is rolled back). */
function keptAndCounted() {
  const db = t.service.db;
  const read = () =>
    (db.prepare('SELECT parent_key, user_id, is_vault, folders, files, size FROM folder_stats WHERE folders + files > 0 ORDER BY 1, 2, 3').all() as unknown[]).map((r) => JSON.stringify(r));
  const kept = read();
  let counted: string[] = [];
  try {
    db.transaction(() => {
      rebuildFolderStats(db);
      counted = read();
      throw new Error('undo');
    })();
  } catch {
    // the recount is only looked at
  }
  return { kept, counted };
}

describe('folder counts kept as entries change', () => {
  it('match a recount after every kind of change, and show in the folders listed', async () => {
    const u = await t.user([
      { name: 'A', children: [{ name: 'a1.txt', content: 'one' }, { name: 'Inner', children: [{ name: 'deep.txt', content: 'deeper' }] }] },
      { name: 'B', children: [] },
      { name: 'top.txt', content: 'top file' },
    ]);
    const ids = u.ids;
    const steps: [string, () => Promise<unknown>][] = [
      ['upload into B', () => uploadSingle(u.api, Buffer.from('twelve bytes'), { name: 'up.bin', parentId: ids['B'], behavior: 'keep_both' })],
      ['new folder', () => u.api.post('drive/folders', { name: 'C', parent_id: ids['B'] })],
      ['rename', () => u.api.put(`drive/entries/${ids['top.txt']}`, { name: 'renamed.txt' })],
      ['move a file', () => u.api.post('drive/move', { ids: [ids['A/a1.txt']], parent_id: ids['B'] })],
      ['move a folder', () => u.api.post('drive/move', { ids: [ids['A/Inner']], parent_id: ids['B'] })],
      ['trash a folder with contents', () => u.api.delete('drive/entries', { ids: [ids['B']] })],
      ['restore it', () => u.api.post('drive/restore', { ids: [ids['B']] })],
      // Its file goes with it by the cascade of the database, past the code.
      ['a live folder with contents deleted for good', () => u.api.delete('drive/entries', { ids: [ids['A/Inner']], permanent: true })],
      ['trash a file, then the folder around it', async () => {
        await u.api.delete('drive/entries', { ids: [ids['A/a1.txt']] });
        await u.api.delete('drive/entries', { ids: [ids['B']] });
      }],
      ['delete forever', () => u.api.delete('drive/entries', { ids: [ids['B']], permanent: true })],
      ['empty the trash', () => u.api.delete('drive/trash/empty')],
    ];
    for (const [what, step] of steps) {
      const r = (await step()) as { status?: number } | undefined;
      if (r?.status !== undefined) expect(r.status, what).toBeLessThan(300);
      const { kept, counted } = keptAndCounted();
      expect(kept, what).toEqual(counted);
    }
    const root = (await u.api.get('drive/entries')).body;
    expect(root.entries.total).toBe(2);
    expect(root.folders).toMatchObject([{ name: 'A', files_count: 0, folders_count: 0, size: 0 }]);
  });
});

describe('data kept from before the folder counts', () => {
  it('gets its counts when the service starts on it', async () => {
    const dataDir = mkdtempSync(join(tmpdir(), 'ls-counts-'));
    try {
      const first = await startTestService({ dataDir });
      const u = await first.user([{ name: 'Old', children: [{ name: 'x.txt', content: 'abc' }, { name: 'y.txt', content: 'de' }] }]);
      await first.close();
      const db = new Database(join(dataDir, 'service.sqlite'));
      db.exec('DELETE FROM folder_stats');
      db.pragma('user_version = 0');
      db.close();
      const second = await startTestService({ dataDir });
      try {
        const api = second.api.withToken(u.token);
        expect((await api.get('drive/entries')).body.folders).toMatchObject([{ name: 'Old', files_count: 2, size: 5 }]);
        expect((await api.get('drive/entries', { parent_id: u.ids['Old'] })).body.entries.total).toBe(2);
      } finally {
        await second.close();
      }
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });
});

describe('reading a folder page by page', () => {
  const all = async (api: any, folder: number) => (await api.get('drive/entries', { parent_id: folder, per_page: 500 })).body.entries.data.map((e: any) => e.name);
  const page = async (api: any, folder: number, n: number, perPage = 4) => {
    const b = (await api.get('drive/entries', { parent_id: folder, page: n, per_page: perPage })).body.entries;
    return { names: b.data.map((e: any) => e.name), total: b.total };
  };

  async function folder() {
    const children = [
      ...['F3', 'F1', 'F5', 'F2', 'F4'].map((name) => ({ name, children: [] })),
      ...Array.from({ length: 18 }, (_, i) => ({ name: `f${String(i).padStart(2, '0')}.txt`, content: 'x' })),
    ];
    const u = await t.user([{ name: 'P', children }, { name: 'outside.txt', content: 'z' }]);
    return { u, id: u.ids['P'] };
  }

  it('gives every entry once, folders first, across the turn from folders to files', async () => {
    const { u, id } = await folder();
    const names: string[] = [];
    for (let n = 1; n <= 6; n++) names.push(...(await page(u.api, id, n)).names);
    expect(names).toEqual(await all(u.api, id));
    expect(names.slice(0, 6)).toEqual(['F1', 'F2', 'F3', 'F4', 'F5', 'f00.txt']);
    expect(new Set(names).size).toBe(23);
  });

  // A change between two pages: the next page is what the folder holds now, not where the last page left off.
  const changes: [string, (api: any, ids: Record<string, number>) => Promise<unknown>][] = [
    ['an entry of a later page renamed to come first', (api, ids) => api.put(`drive/entries/${ids['P/f15.txt']}`, { name: 'a.txt' })],
    ['an entry of an earlier page trashed', (api, ids) => api.delete('drive/entries', { ids: [ids['P/F2']] })],
    ['a folder made in it', (api, ids) => api.post('drive/folders', { name: 'F0', parent_id: ids['P'] })],
    ['an entry moved in', (api, ids) => api.post('drive/move', { ids: [ids['outside.txt']], parent_id: ids['P'] })],
    ['a file added in front', (api, ids) => uploadSingle(api, Buffer.from('y'), { name: 'e00.txt', parentId: ids['P'], behavior: 'keep_both' })],
  ];

  it.each(changes)('after %s', async (_what, change) => {
    const { u, id } = await folder();
    await page(u.api, id, 1);
    await page(u.api, id, 2);
    await change(u.api, u.ids);
    const now = await all(u.api, id);
    const third = await page(u.api, id, 3);
    expect(third.names).toEqual(now.slice(8, 12));
    expect(third.total).toBe(now.length);
    // Page sizes read side by side do not mix.
    await page(u.api, id, 1, 5);
    expect((await page(u.api, id, 2, 5)).names).toEqual(now.slice(5, 10));
    expect((await page(u.api, id, 4)).names).toEqual(now.slice(12, 16));
  });
});

describe('listing shapes a test can ask for', () => {
  it.each([
    ['the default: both forms, every signal', {}, { lists: true, entries: true, has_more: true, next: true, pages: true }],
    ['only the two lists', { form: 'lists' }, { lists: true, entries: false, has_more: true, next: true, pages: false }],
    ['only the paginated form, signalled by its pages', { form: 'paginated', more: 'pages' }, { lists: false, entries: true, has_more: false, next: false, pages: true }],
    ['only has_more', { more: 'has_more' }, { lists: true, entries: true, has_more: true, next: false, pages: false }],
    ['only next_page_url', { more: 'next_page_url' }, { lists: true, entries: true, has_more: false, next: true, pages: false }],
  ] as const)('%s', async (_, listing, want) => {
    const u = await t.user([{ name: 'dir', children: [] }, ...Array.from({ length: 3 }, (_, i) => ({ name: `f${i}.txt`, content: 'x' }))])
    await t.harness.configure({ page_size: 2, listing })
    try {
      const body = (await u.api.get('drive/entries')).body as Record<string, unknown>
      const entries = body.entries as Record<string, unknown> | undefined
      expect('files' in body && 'folders' in body).toBe(want.lists)
      expect(entries !== undefined).toBe(want.entries)
      expect(body.has_more === true).toBe(want.has_more)
      expect(typeof body.next_page_url === 'string').toBe(want.next)
      // Both forms hold the same records: the folder, then the files.
      if (want.lists) expect((body.folders as { name: string }[]).map((e) => e.name).concat((body.files as { name: string }[]).map((e) => e.name))).toEqual(['dir', 'f0.txt'])
      if (want.lists && entries) expect([...(body.folders as unknown[]), ...(body.files as unknown[])]).toEqual(entries.data)
      if (entries) {
        expect((entries.data as unknown[]).length).toBe(2)
        expect(entries.current_page === 1 && entries.last_page === 2).toBe(want.pages)
        expect(typeof entries.next_page_url === 'string').toBe(want.next)
      }
    } finally {
      await t.harness.configure({ page_size: null, listing: null })
    }
  })

  it('sends favourites without their flag when asked, and refuses unknown shapes', async () => {
    const u = await t.user([{ name: 'Fav', favorite: true, children: [] }, { name: 'fav.txt', content: 'x', favorite: true }])
    await t.harness.configure({ listing: { favorite_flag: false } })
    try {
      const body = (await u.api.get('drive/favorites')).body as { folders: Record<string, unknown>[]; files: Record<string, unknown>[] }
      expect(body.folders.map((f) => f.name)).toEqual(['Fav'])
      expect([...body.folders, ...body.files].some((e) => 'is_favorite' in e)).toBe(false)
      // the ordinary listing keeps the flag
      const root = (await u.api.get('drive/entries')).body as { folders: Record<string, unknown>[] }
      expect(root.folders[0].is_favorite).toBe(true)
      await expect(t.harness.configure({ listing: { form: 'xml' as never } })).rejects.toThrow()
    } finally {
      await t.harness.configure({ listing: null })
    }
  })
})
