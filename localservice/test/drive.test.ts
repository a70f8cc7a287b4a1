import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
beforeAll(async () => {
  t = await startTestService();
});
afterAll(() => t.close());

const names = (list: { name: string }[]) => list.map((e) => e.name);

describe('listings and paging', () => {
  it('pages a folder with folders first, the page in entries.data beside folders and files', async () => {
    const files = Array.from({ length: 7 }, (_, i) => ({ name: `f${i}.txt`, content: 'x' }));
    const u = await t.user([{ name: 'Big', children: [{ name: 'zeta', children: [] }, { name: 'Alpha', children: [] }, ...files] }]);
    await t.harness.configure({ page_size: 4 });
    try {
      const folder = u.ids['Big'];
      const seen: string[] = [];
      let page = 1;
      for (;;) {
        const r = await u.api.get('drive/entries', { parent_id: folder, page });
        expect(r.status).toBe(200);
        const b = r.body;
        expect(names(b.entries.data)).toEqual([...names(b.folders), ...names(b.files)]);
        expect(b.entries.current_page).toBe(page);
        expect(b.entries.last_page).toBe(3);
        expect(b.current_folder).toMatchObject({ id: folder, name: 'Big', type: 'folder', capabilities: { can_upload: true } });
        seen.push(...names(b.entries.data));
        if (!b.has_more) {
          expect(b.entries.next_page_url).toBeNull();
          break;
        }
        expect(new URL(b.next_page_url).searchParams.get('page')).toBe(String(page + 1));
        page++;
      }
      expect(seen).toEqual(['Alpha', 'zeta', ...files.map((f) => f.name)]);
      // The extension names the folder `folder`; the same listing comes back.
      const ext = await u.api.get('drive/entries', { page: 1, folder });
      expect(names(ext.body.entries.data)).toEqual(seen.slice(0, 4));
    } finally {
      await t.harness.configure({ page_size: null });
    }
  });

  it('sends ids, sizes and parents as integers and always an extension', async () => {
    const u = await t.user([{ name: 'Docs', children: [{ name: 'README', content: 'hello' }, { name: 'a.PDF', content: '%PDF' }] }]);
    const r = await u.api.get('drive/entries', { parent_id: u.ids['Docs'] });
    for (const e of r.body.entries.data) {
      expect(Number.isSafeInteger(e.id)).toBe(true);
      expect(Number.isSafeInteger(e.size)).toBe(true);
      expect(e.parent_id).toBe(u.ids['Docs']);
      expect(typeof e.extension).toBe('string');
      expect(typeof e.type).toBe('string');
      expect(e.updated_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
    }
    const readme = r.body.files.find((f: any) => f.name === 'README');
    expect(readme).toMatchObject({ extension: '', size: 5, hash: expect.stringMatching(/^[0-9a-f]{64}$/) });
    expect(r.body.files.find((f: any) => f.name === 'a.PDF').extension).toBe('pdf');
    const root = await u.api.get('drive/entries');
    expect(root.body.entries.data[0]).toMatchObject({ id: u.ids['Docs'], parent_id: null, items_count: 2, files_count: 2, folders_count: 0 });
    expect(root.body.current_folder).toBeUndefined();
  });

  it('gives the path down to a folder as ancestors, top first', async () => {
    const u = await t.user([{ name: 'a', children: [{ name: 'b', children: [{ name: 'c', children: [] }] }] }]);
    const r = await u.api.get('drive/entries', { parent_id: u.ids['a/b/c'] });
    expect(r.body.ancestors).toEqual([
      { id: u.ids['a'], name: 'a' },
      { id: u.ids['a/b'], name: 'b' },
    ]);
  });

  it('answers recent, favorites, search and the tree', async () => {
    const u = await t.user([
      { name: 'Work', favorite: true, children: [{ name: 'plan.md', content: '#', favorite: true }, { name: 'Sub', children: [] }] },
      { name: 'notes.txt', content: 'n' },
    ]);
    expect(names((await u.api.get('drive/favorites')).body.entries.data)).toEqual(['Work', 'plan.md']);
    expect(names((await u.api.get('drive/recent', { page: 1, type: 'files' })).body.files).sort()).toEqual(['notes.txt', 'plan.md']);
    expect(names((await u.api.get('drive/search', { query: 'PLA' })).body.entries.data)).toEqual(['plan.md']);
    const tree = (await u.api.get('drive/tree')).body.tree;
    expect(tree).toHaveLength(1);
    expect(tree[0]).toMatchObject({ id: null, name: 'My Drive', children: [{ id: u.ids['Work'], name: 'Work', children: [{ name: 'Sub' }] }] });
    expect((await u.api.get('drive/tree', { is_vault: 1 })).body.tree[0].children).toEqual([]);
  });
});

describe('trash and restore', () => {
  it('hides a trashed folder with everything below it, and restores it whole', async () => {
    const u = await t.user([{ name: 'Keep', children: [] }, { name: 'Old', children: [{ name: 'inner.txt', content: 'i' }] }]);
    const del = await u.api.delete('drive/entries', { ids: [u.ids['Old']] });
    expect(del.status).toBe(200);
    expect(names((await u.api.get('drive/entries')).body.entries.data)).toEqual(['Keep']);
    expect((await u.api.get('drive/search', { query: 'inner' })).body.entries.data).toEqual([]);
    expect((await u.api.get('drive/entries', { parent_id: u.ids['Old'] })).status).toBe(404);
    const trash = (await u.api.get('drive/trash')).body.entries.data;
    expect(trash).toMatchObject([{ id: u.ids['Old'], trashed: true }]);
    expect((await u.api.post('drive/restore', { ids: [u.ids['Old']] })).status).toBe(200);
    expect(names((await u.api.get('drive/entries', { parent_id: u.ids['Old'] })).body.files)).toEqual(['inner.txt']);
    expect((await u.api.get('drive/trash')).body.entries.data).toEqual([]);
  });

  it('restores to the top level when the old folder is gone, under a free name', async () => {
    const u = await t.user([{ name: 'Box', children: [{ name: 'x.txt', content: '1' }] }, { name: 'x.txt', content: '2' }]);
    const inner = u.ids['Box/x.txt'];
    await u.api.delete('drive/entries', { ids: [inner] });
    await u.api.delete('drive/entries', { ids: [u.ids['Box']], permanent: true });
    const r = await u.api.post('drive/restore', { ids: [inner] });
    expect(r.body.data).toMatchObject([{ id: inner, parent_id: null, name: 'x (1).txt' }]);
  });

  it('keeps an entry trashed on its own when its folder is restored', async () => {
    const u = await t.user([{ name: 'F', children: [{ name: 'a.txt', content: 'a' }, { name: 'b.txt', content: 'b' }] }]);
    await u.api.delete('drive/entries', { ids: [u.ids['F/a.txt']] });
    await u.api.delete('drive/entries', { ids: [u.ids['F']] });
    await u.api.post('drive/restore', { ids: [u.ids['F']] });
    expect(names((await u.api.get('drive/entries', { parent_id: u.ids['F'] })).body.files)).toEqual(['b.txt']);
    expect(names((await u.api.get('drive/trash')).body.entries.data)).toEqual(['a.txt']);
  });

  it('empties the trash for good and frees the contents', async () => {
    const u = await t.user([{ name: 'gone.bin', content: 'unique content for the trash test' }]);
    const entry = (await u.api.get(`drive/entries/${u.ids['gone.bin']}`)).body.data;
    await u.api.delete('drive/entries', { ids: [entry.id] });
    expect((await u.api.delete('drive/trash/empty')).body.ids).toEqual([entry.id]);
    expect((await u.api.get(`drive/entries/${entry.id}`)).status).toBe(404);
    expect(t.service.objects.has(entry.hash)).toBe(false);
  });
});

describe('names and collisions', () => {
  it('numbers a new folder whose name is taken, ignoring letter case', async () => {
    const u = await t.user([{ name: 'Photos', children: [] }]);
    const a = await u.api.post('drive/folders', { name: 'photos', parent_id: null });
    expect(a.status).toBe(201);
    expect(a.body.data).toMatchObject({ name: 'photos (1)', type: 'folder', parent_id: null });
    expect((await u.api.post('drive/folders', { name: 'Photos' })).body.data.name).toBe('Photos (2)');
  });

  it('renames a moved file that meets a namesake as "name (1).ext"', async () => {
    const u = await t.user([{ name: 'report.pdf', content: 'a' }, { name: 'In', children: [{ name: 'report.pdf', content: 'b' }] }]);
    const r = await u.api.post('drive/move', { ids: [u.ids['report.pdf']], parent_id: u.ids['In'] });
    expect(r.body.data).toMatchObject([{ name: 'report (1).pdf', parent_id: u.ids['In'] }]);
  });

  it('refuses moving a folder into itself or below itself', async () => {
    const u = await t.user([{ name: 'A', children: [{ name: 'B', children: [] }] }]);
    for (const target of [u.ids['A'], u.ids['A/B']]) {
      const r = await u.api.post('drive/move', { ids: [u.ids['A']], parent_id: target });
      expect(r.status).toBe(422);
    }
  });

  it('renames in batch as a whole: a swap works, a clash changes nothing', async () => {
    const u = await t.user([{ name: 'one.txt', content: '1' }, { name: 'two.txt', content: '2' }, { name: 'three.txt', content: '3' }]);
    const swap = await u.api.post('drive/batch-rename', { items: [{ id: u.ids['one.txt'], name: 'two.txt' }, { id: u.ids['two.txt'], name: 'one.txt' }] });
    expect(swap.status).toBe(200);
    const clash = await u.api.post('drive/batch-rename', { items: [{ id: u.ids['one.txt'], name: 'x.txt' }, { id: u.ids['three.txt'], name: 'ONE.txt' }] });
    expect(clash.status).toBe(409);
    expect(names((await u.api.get('drive/entries')).body.files).sort()).toEqual(['one.txt', 'three.txt', 'two.txt']);
  });

  const badNames: [string, unknown][] = [
    ['a slash', 'a/b'],
    ['a NUL', 'a\u0000b'],
    ['a dot', '.'],
    ['two dots', '..'],
    ['only spaces', '   '],
    ['no text', 42],
    ['too long', 'x'.repeat(256)],
  ];
  it.each(badNames)('refuses a name with %s', async (_n, name) => {
    const u = await t.user([{ name: 'f.txt', content: 'f' }]);
    const create = await u.api.post('drive/folders', { name });
    expect(create.status).toBe(422);
    expect(typeof create.body.message).toBe('string');
    expect((await u.api.put(`drive/entries/${u.ids['f.txt']}`, { name })).status).toBe(422);
  });

  it('answers PUT with the bare entry, renaming and moving to the top level', async () => {
    const u = await t.user([{ name: 'D', children: [{ name: 'n.txt', content: 'n' }] }]);
    const r = await u.api.put(`drive/entries/${u.ids['D/n.txt']}`, { name: 'm.txt', parent_id: null });
    expect(r.status).toBe(200);
    expect(r.body).toMatchObject({ id: u.ids['D/n.txt'], name: 'm.txt', parent_id: null, type: 'text' });
    expect(r.body.data).toBeUndefined();
    expect((await u.api.put(`drive/entries/${u.ids['D']}`, {})).body.name).toBe('D');
  });
});

describe('contents', () => {
  it('serves downloads, previews by id or hash, and thumbnails only for pictures', async () => {
    const png = Buffer.from('89504e470d0a1a0a', 'hex');
    const u = await t.user([{ name: 'pic.png', base64: png.toString('base64') }, { name: 'doc.txt', content: 'text body' }]);
    const pic = (await u.api.get(`drive/entries/${u.ids['pic.png']}`)).body.data;
    expect(pic).toMatchObject({ has_thumbnail: true, mime: 'image/png' });
    for (const ref of [pic.id, pic.hash]) {
      const r = await u.api.request('GET', `drive/entries/${ref}/preview`, { query: { thumbnail: 'true' } });
      expect(r.status).toBe(200);
      expect(r.headers.get('content-type')).toBe('image/png');
    }
    const dl = await u.api.get(`drive/entries/${u.ids['doc.txt']}/download`);
    expect(dl.text).toBe('text body');
    expect(dl.headers.get('content-disposition')).toContain('doc.txt');
    expect((await u.api.get(`drive/entries/${u.ids['doc.txt']}/preview`, { thumbnail: 'true' })).status).toBe(404);
  });
});

describe('refusals', () => {
  it('keeps other users out: unrelated entries are not found, shared ones read-only', async () => {
    const owner = await t.user([{ name: 'Private', children: [] }, { name: 'Shared', children: [{ name: 's.txt', content: 's' }] }]);
    const other = await t.user([]);
    await t.harness.seed({ user: { email: (await owner.api.get('user')).body.data.email }, entries: [], token: false });
    t.service.drive.share(owner.ids['Shared'], other.id);
    expect((await other.api.get(`drive/entries/${owner.ids['Private']}`)).status).toBe(404);
    expect((await other.api.get('drive/entries', { parent_id: owner.ids['Private'] })).status).toBe(404);
    expect((await other.api.delete('drive/entries', { ids: [owner.ids['Private']] })).status).toBe(404);
    const shared = await other.api.get('drive/entries', { view: 'shared' });
    expect(shared.body.entries.data).toMatchObject([{ id: owner.ids['Shared'], capabilities: { can_edit: false, can_delete: false } }]);
    expect(names((await other.api.get('drive/entries', { parent_id: owner.ids['Shared'] })).body.files)).toEqual(['s.txt']);
    expect((await other.api.put(`drive/entries/${owner.ids['Shared/s.txt']}`, { name: 'mine.txt' })).status).toBe(403);
    expect(names((await owner.api.get('drive/entries', { view: 'shared-by-me' })).body.entries.data)).toEqual(['Shared']);
  });

  it('answers malformed JSON with 422, an unknown entry with 404, no bearer with 401', async () => {
    const u = await t.user([]);
    const bad = await u.api.request('POST', 'drive/folders', { body: '{"name": ', headers: { 'Content-Type': 'application/json' } });
    expect(bad.status).toBe(422);
    expect(bad.body.message).toMatch(/JSON/);
    expect((await u.api.get('drive/entries/999999')).status).toBe(404);
    expect((await u.api.get('drive/entries/abc')).status).toBe(404);
    expect((await t.api.get('drive/entries')).status).toBe(401);
    expect((await t.api.withToken('1|forged').get('drive/entries')).status).toBe(401);
  });

  it('refuses a body over the limit with 413', async () => {
    const u = await t.user([]);
    const r = await u.api.post('drive/folders', { name: 'x'.repeat(2 * 1024 * 1024) }).catch((e) => ({ status: -1, error: e }));
    // The answer comes before the rest of the body is taken, and reaches the client.
    expect(r.status).toBe(413);
    expect((await u.api.get('drive/entries')).status).toBe(200);
  });
});
