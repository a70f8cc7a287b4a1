import { type EntryRow, nameKey, numberedName, parseIds } from '../drive.ts';
import { HttpError, notFound, type RequestContext, type Router, unprocessable } from '../http/router.ts';
import type { Service } from '../service.ts';
import { writeZip, ZIP_LIMIT, type ZipItem } from '../zip.ts';
import { contentDisposition, sendFile } from './listing.ts';

const P = '/api/client/v1/drive';
const MAX_FILES = 65_000;

interface FileRecord {
  entry: EntryRow;
  /** Path below the download's destination ("Folder/sub/name.txt"). */
  path: string;
}

/** The selection as files and folders with their paths; top-level names made unique. */
function expand(service: Service, userId: number, ids: number[]): { files: FileRecord[]; folders: string[] } {
  const { drive, db } = service;
  const children = db.prepare('SELECT * FROM entries WHERE parent_id = ? AND in_trash = 0 ORDER BY is_folder DESC, name_key, id');
  const files: FileRecord[] = [];
  const folders: string[] = [];
  const topNames = new Set<string>();
  const walk = (folder: EntryRow, prefix: string, depth: number) => {
    if (depth > 100) return;
    folders.push(prefix + '/');
    for (const child of children.all(folder.id) as EntryRow[]) {
      const path = `${prefix}/${child.name}`;
      if (child.is_folder) walk(child, path, depth + 1);
      else files.push({ entry: child, path });
      if (files.length > MAX_FILES) throw new HttpError(413, 'The selection holds too many files for one download.');
    }
  };
  for (const id of ids) {
    const { entry } = drive.readable(userId, id);
    if (entry.in_trash) throw notFound('Entry not found.');
    let name = entry.name;
    for (let n = 1; topNames.has(nameKey(name)); n++) name = numberedName(entry.name, n, entry.is_folder === 1);
    topNames.add(nameKey(name));
    if (entry.is_folder) walk(entry, name, 0);
    else files.push({ entry, path: name });
  }
  return { files, folders };
}

export default function downloadRoutes(router: Router, service: Service): void {
  const uid = (ctx: RequestContext) => ctx.session!.user.id;
  let alternate = 0;

  const urlFor = (entry: EntryRow, name: string): string => {
    const host = service.settings.downloads.url_host;
    const useStorage = host === 'storage' || (host === 'mixed' && alternate++ % 2 === 0);
    if (useStorage && entry.hash) {
      return service.storage.presign('GET', `/storage/objects/${entry.hash}`, service.settings.uploads.url_ttl_ms, {
        name,
        type: entry.mime ?? 'application/octet-stream',
      });
    }
    return `${service.baseUrl()}${P}/entries/${entry.id}/download`;
  };

  router.post(`${P}/download-urls`, (ctx) => {
    const ids = parseIds(ctx.json().ids);
    if (ids.length === 0) throw unprocessable('The ids field must name at least one entry.', { ids: ['Required.'] });
    const { files } = expand(service, uid(ctx), ids);
    const records = files.map((f) => ({
      id: f.entry.id,
      name: f.path,
      size: f.entry.size,
      mime: f.entry.mime,
      hash: f.entry.hash,
      url: urlFor(f.entry, f.entry.name),
    }));
    return { files: records, total_size: records.reduce((a, r) => a + r.size, 0) };
  });

  router.post(`${P}/download`, async (ctx) => {
    const ids = parseIds(ctx.json().ids);
    if (ids.length === 0) throw unprocessable('The ids field must name at least one entry.', { ids: ['Required.'] });
    if (ids.length === 1) {
      const { entry } = service.drive.readable(uid(ctx), ids[0]);
      if (!entry.is_folder) {
        const path = service.drive.contentPath(entry);
        if (!path) throw notFound('The file contents are missing.');
        return sendFile(ctx, path, {
          'Content-Type': entry.mime ?? 'application/octet-stream',
          'Content-Disposition': contentDisposition('attachment', entry.name),
          ETag: `"${entry.hash}"`,
        });
      }
    }
    const { files, folders } = expand(service, uid(ctx), ids);
    const total = files.reduce((a, f) => a + f.entry.size + 100 + Buffer.byteLength(f.path), 0);
    if (total > ZIP_LIMIT) throw new HttpError(413, 'The selection is too large for one archive; download it in parts.');
    const items: ZipItem[] = [];
    for (const dir of folders) items.push({ name: dir, file: null, modified: new Date() });
    for (const f of files) {
      const path = service.drive.contentPath(f.entry);
      if (!path) throw notFound(`The contents of "${f.path}" are missing.`);
      items.push({ name: f.path, file: path, modified: new Date(f.entry.updated_at) });
    }
    // Folders first keeps each folder's entry ahead of its files, as unpackers expect.
    items.sort((a, b) => (a.file === null ? 0 : 1) - (b.file === null ? 0 : 1));
    const single = ids.length === 1 ? service.drive.row(ids[0])! : null;
    const archiveName = single ? `${single.name}.zip` : `Korvantis-Download-${new Date().toISOString().slice(0, 10)}.zip`;
    ctx.res.writeHead(200, {
      'Content-Type': 'application/zip',
      'Content-Disposition': contentDisposition('attachment', archiveName),
      'Cache-Control': 'no-store',
    });
    try {
      await writeZip(ctx.res, items);
      ctx.res.end();
    } catch (e) {
      process.stderr.write(`[localservice] archive failed: ${(e as Error).message}\n`);
      ctx.res.destroy();
    }
    return { kind: 'handled' };
  });
}
