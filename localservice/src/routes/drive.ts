import { type EntryRow, parseId, parseIds, parseParent } from '../drive.ts';
import { HttpError, json, notFound, type RequestContext, type Router, unprocessable } from '../http/router.ts';
import { ObjectStore } from '../objects.ts';
import type { Service } from '../service.ts';
import { bool, contentDisposition, listingBody, pageParams, pathId, sendFile } from './listing.ts';

const P = '/api/client/v1/drive';

/**
 * Listing views of GET drive/entries selected by `view`; other areas (the
 * vault) add theirs here.
 */
export const LISTING_VIEWS = new Map<string, (ctx: RequestContext, service: Service) => unknown>();

LISTING_VIEWS.set('shared', (ctx, service) => {
  const { page, perPage } = pageParams(ctx, service);
  const uid = ctx.session!.user.id;
  return listingBody(ctx, service, uid, service.drive.listSharedWithMe(uid, page, perPage));
});
LISTING_VIEWS.set('shared-by-me', (ctx, service) => {
  const { page, perPage } = pageParams(ctx, service);
  const uid = ctx.session!.user.id;
  return listingBody(ctx, service, uid, service.drive.listSharedByMe(uid, page, perPage));
});

/** The space a request names with `is_vault`; absent, the target folder's space decides. */
const space = (value: unknown): boolean | undefined => (value === undefined || value === null ? undefined : bool(value, 'is_vault'));

export default function driveRoutes(router: Router, service: Service): void {
  const { drive } = service;
  const uid = (ctx: RequestContext) => ctx.session!.user.id;

  router.get(`${P}/entries`, (ctx) => {
    const view = ctx.query('view');
    if (view) {
      const handler = LISTING_VIEWS.get(view);
      if (!handler) throw unprocessable('The selected view is invalid.', { view: ['The selected view is invalid.'] });
      return handler(ctx, service);
    }
    // The web client names the folder `parent_id`, the file manager extension `folder`.
    const parentId = parseParent(ctx.query('parent_id') ?? ctx.query('folder'));
    const { page, perPage } = pageParams(ctx, service);
    const listing = drive.listFolder(uid(ctx), parentId, page, perPage);
    const extra: Record<string, unknown> = { ancestors: [] };
    if (service.vault) extra.vault = service.vault.state(ctx);
    if (listing.folder) {
      extra.current_folder = drive.presentOne(listing.folder, uid(ctx));
      extra.ancestors = drive
        .ancestors(listing.folder)
        .filter((a) => listing.access === 'owner' || a.user_id === uid(ctx))
        .map((a) => ({ id: a.id, name: a.name }));
    }
    return listingBody(ctx, service, uid(ctx), listing.page, extra);
  });

  router.delete(`${P}/entries`, (ctx) => {
    const body = ctx.json();
    const ids = parseIds(body.ids);
    if (bool(body.permanent, 'permanent')) {
      const removed = drive.deleteForever(uid(ctx), ids);
      return { message: 'Deleted permanently.', ids: removed };
    }
    const trashed = drive.trash(uid(ctx), ids);
    return { message: 'Moved to trash.', ids: trashed.map((e) => e.id) };
  });

  router.get(`${P}/entries/:id`, (ctx) => {
    const { entry } = drive.readable(uid(ctx), pathId(ctx.params.id));
    return { data: drive.presentOne(entry, uid(ctx)) };
  });

  // Answers the bare entry: its readers take no wrapper here.
  router.put(`${P}/entries/:id`, (ctx) => {
    const id = pathId(ctx.params.id);
    const body = ctx.json();
    const changes: { name?: unknown; parentId?: number | null } = {};
    if ('name' in body) changes.name = body.name;
    if ('parent_id' in body) changes.parentId = parseParent(body.parent_id);
    const entry = drive.update(uid(ctx), id, changes);
    return drive.presentOne(entry, uid(ctx));
  });

  router.get(`${P}/entries/:id/download`, (ctx) => {
    const { entry } = drive.readable(uid(ctx), pathId(ctx.params.id));
    if (entry.is_folder) throw unprocessable('Folders cannot be downloaded as a file.');
    const path = drive.contentPath(entry);
    if (!path) throw notFound('The file contents are missing.');
    return sendFile(ctx, path, {
      'Content-Type': entry.mime ?? 'application/octet-stream',
      'Content-Disposition': contentDisposition('attachment', entry.name),
      ETag: `"${entry.hash}"`,
    });
  });

  router.get(`${P}/entries/:ref/preview`, (ctx) => {
    const ref = ctx.params.ref;
    let entry: EntryRow | undefined;
    if (/^\d{1,15}$/.test(ref)) entry = drive.readable(uid(ctx), Number(ref)).entry;
    else if (ObjectStore.isHash(ref)) entry = drive.byHash(uid(ctx), ref);
    if (!entry) throw notFound('Entry not found.');
    if (entry.is_folder) throw notFound('Folders have no preview.');
    const thumbnail = bool(ctx.query('thumbnail'), 'thumbnail');
    if (thumbnail && !(entry.mime ?? '').startsWith('image/')) throw notFound('This file has no thumbnail.');
    const path = drive.contentPath(entry);
    if (!path) throw notFound('The file contents are missing.');
    return sendFile(ctx, path, {
      'Content-Type': entry.mime ?? 'application/octet-stream',
      'Content-Disposition': contentDisposition('inline', entry.name),
      'Cache-Control': 'private, max-age=3600',
      ETag: `"${entry.hash}"`,
    });
  });

  router.post(`${P}/entries/:id/favorite`, (ctx) => ({ data: drive.presentOne(drive.setFavorite(uid(ctx), pathId(ctx.params.id), true), uid(ctx)) }));
  router.delete(`${P}/entries/:id/favorite`, (ctx) => ({ data: drive.presentOne(drive.setFavorite(uid(ctx), pathId(ctx.params.id), false), uid(ctx)) }));

  router.post(`${P}/favorite`, (ctx) => {
    const body = ctx.json();
    const entry = drive.setFavorite(uid(ctx), parseId(body.id), bool(body.is_favorite, 'is_favorite'));
    return { data: drive.presentOne(entry, uid(ctx)) };
  });

  router.get(`${P}/favorites`, (ctx) => {
    const { page, perPage } = pageParams(ctx, service);
    // Clients read the favourites in one answer; a page is only cut when asked for.
    const size = ctx.query('per_page') ? perPage : 10_000;
    return listingBody(ctx, service, uid(ctx), drive.listFavorites(uid(ctx), page, size), {}, { favoriteList: true });
  });

  router.get(`${P}/recent`, (ctx) => {
    const { page, perPage } = pageParams(ctx, service);
    return listingBody(ctx, service, uid(ctx), drive.listRecent(uid(ctx), page, perPage));
  });

  router.get(`${P}/trash`, (ctx) => {
    const { page, perPage } = pageParams(ctx, service);
    const size = ctx.query('per_page') ? perPage : 10_000;
    return listingBody(ctx, service, uid(ctx), drive.listTrash(uid(ctx), page, size));
  });

  router.delete(`${P}/trash/empty`, (ctx) => ({ message: 'Trash emptied.', ids: drive.emptyTrash(uid(ctx)) }));

  router.post(`${P}/restore`, (ctx) => {
    const restored = drive.restore(uid(ctx), parseIds(ctx.json().ids));
    return { message: 'Restored.', data: drive.present(restored, uid(ctx)) };
  });

  router.post(`${P}/batch-rename`, (ctx) => {
    const items = ctx.json().items;
    if (!Array.isArray(items) || items.length === 0) throw unprocessable('The items field must be a non-empty list.', { items: ['Must be a non-empty list.'] });
    const parsed = items.map((it) => {
      if (!it || typeof it !== 'object') throw unprocessable('Each item needs an id and a name.');
      const o = it as Record<string, unknown>;
      return { id: parseId(o.id), name: o.name };
    });
    return { data: drive.present(drive.batchRename(uid(ctx), parsed), uid(ctx)) };
  });

  router.get(`${P}/search`, (ctx) => {
    const q = (ctx.query('query') ?? ctx.query('q') ?? '').trim();
    if (!q) throw unprocessable('The query field is required.', { query: ['The query field is required.'] });
    const { page, perPage } = pageParams(ctx, service);
    return listingBody(ctx, service, uid(ctx), drive.search(uid(ctx), q, page, perPage), { query: q });
  });

  router.get(`${P}/tree`, (ctx) => {
    const vault = bool(ctx.query('is_vault'), 'is_vault');
    // A locked vault shows no folder names; the client asks again once it is open.
    if (vault && !drive.vaultOpen(uid(ctx))) return { tree: [{ id: null, name: 'Vault', parent_id: null, is_vault: true, children: [] }], vault: service.vault?.state(ctx) };
    return { tree: drive.tree(uid(ctx), vault) };
  });

  router.post(`${P}/folders`, (ctx) => {
    const body = ctx.json();
    const folderType = body.folder_type === undefined || body.folder_type === null ? null : String(body.folder_type);
    const folder = drive.createFolder(uid(ctx), body.name, parseParent(body.parent_id), folderType, space(body.is_vault));
    return json({ data: drive.presentOne(folder, uid(ctx)) }, 201);
  });

  router.get(`${P}/folders/downloads`, (ctx) => ({ data: drive.presentOne(drive.downloadsFolder(uid(ctx)), uid(ctx)) }));

  router.post(`${P}/move`, (ctx) => {
    const body = ctx.json();
    const moved = drive.move(uid(ctx), parseIds(body.ids), parseParent(body.parent_id), space(body.is_vault));
    return { message: 'Moved.', data: drive.present(moved, uid(ctx)) };
  });
}
