import { randomBytes } from 'node:crypto';
import { createReadStream, statSync } from 'node:fs';
import type { ListingPage } from '../drive.ts';
import { byteRange } from '../http/range.ts';
import { notFound, raw, type Reply, type RequestContext, unprocessable } from '../http/router.ts';
import type { MoreSignal, Service } from '../service.ts';

const MAX_PER_PAGE = 500;

/** `page` (1 when absent or not a positive number) and `per_page` (the service's page size by default). */
export function pageParams(ctx: RequestContext, service: Service): { page: number; perPage: number } {
  const p = Number(ctx.query('page'));
  const page = Number.isSafeInteger(p) && p >= 1 ? p : 1;
  const pp = Number(ctx.query('per_page'));
  const perPage = Number.isSafeInteger(pp) && pp >= 1 ? Math.min(pp, MAX_PER_PAGE) : service.pageSize();
  return { page, perPage };
}

function pageUrl(ctx: RequestContext, service: Service, page: number): string {
  const params = new URLSearchParams(ctx.url.search);
  params.set('page', String(page));
  return `${service.baseUrl()}${ctx.rawPath}?${params.toString()}`;
}

// Stand-ins for the item lists in a listing's text; a value of the answer
// (a searched text, say) cannot hold them, as JSON writes a NUL as "\u0000".
const LIST_MARK = `\u0000list-${randomBytes(8).toString('hex')}-`;

/**
 * A listing answer. By default both readings are served at once: `folders`
 * and `files` for the web client, and `entries` with the page's `data` and
 * its paging for readers that take the paginated form; the harness can make
 * it send only one form, or only one of the has-more signals.
 *
 * Each entry's JSON is written once and placed in both readings: writing a
 * page of 500 entries twice was most of what a sync's listing cost here.
 */
export function listingBody(
  ctx: RequestContext,
  service: Service,
  viewerId: number,
  p: ListingPage,
  extra: Record<string, unknown> = {},
  opts: { favoriteList?: boolean } = {},
): Reply {
  const shape = service.listingShape;
  let items = service.drive.present(p.rows, viewerId) as Array<Record<string, unknown>>;
  if (opts.favoriteList && !shape.favoriteFlag) items = items.map(({ is_favorite: _, ...rest }) => rest);
  const lastPage = Math.max(1, Math.ceil(p.total / p.perPage));
  const hasMore = p.page < lastPage;
  const next = hasMore ? pageUrl(ctx, service, p.page + 1) : null;
  const from = p.rows.length ? (p.page - 1) * p.perPage + 1 : null;
  const signal = (which: MoreSignal) => shape.more === 'all' || shape.more === which;
  const texts = items.map((e) => JSON.stringify(e));
  const lists = {
    folders: texts.filter((_, i) => items[i].type === 'folder'),
    files: texts.filter((_, i) => items[i].type !== 'folder'),
    data: texts,
  };
  const entries: Record<string, unknown> = {
    data: `${LIST_MARK}data`,
    per_page: p.perPage,
    total: p.total,
    from,
    to: from === null ? null : from + p.rows.length - 1,
    prev_page_url: p.page > 1 ? pageUrl(ctx, service, Math.min(p.page - 1, lastPage)) : null,
  };
  if (signal('next_page_url')) entries.next_page_url = next;
  if (signal('pages')) Object.assign(entries, { current_page: p.page, last_page: lastPage });
  const body: Record<string, unknown> = {};
  if (shape.form !== 'paginated') Object.assign(body, { folders: `${LIST_MARK}folders`, files: `${LIST_MARK}files` });
  if (shape.form !== 'lists') body.entries = entries;
  if (signal('has_more')) body.has_more = hasMore;
  if (signal('next_page_url')) body.next_page_url = next;
  // The answer's frame is written small, with marks where the lists go; the
  // page is then put together once from the frame's pieces and the entries'
  // texts (replacing each mark in the growing text copied it over and over).
  const frame = JSON.stringify({ ...body, ...extra });
  const marks = (['folders', 'files', 'data'] as const)
    .map((name) => ({ name, mark: JSON.stringify(`${LIST_MARK}${name}`) }))
    .map((m) => ({ ...m, at: frame.indexOf(m.mark) }))
    .filter((m) => m.at >= 0)
    .sort((x, y) => x.at - y.at);
  const pieces: string[] = [];
  let done = 0;
  for (const { name, mark, at } of marks) {
    pieces.push(frame.slice(done, at), '[');
    lists[name].forEach((t, i) => (i > 0 ? pieces.push(',', t) : pieces.push(t)));
    pieces.push(']');
    done = at + mark.length;
  }
  pieces.push(frame.slice(done));
  return raw(pieces.join(''), { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
}

/** An entry id in a path; anything else names no entry. */
export function pathId(value: string): number {
  if (!/^\d{1,15}$/.test(value) || Number(value) === 0) throw notFound('Entry not found.');
  return Number(value);
}

export function contentDisposition(kind: 'attachment' | 'inline', name: string): string {
  const fallback = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
  return `${kind}; filename="${fallback}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

/** Streams a stored file, honouring a single byte range. */
export function sendFile(ctx: RequestContext, path: string, headers: Record<string, string>): Reply {
  const size = statSync(path).size;
  const range = byteRange(ctx.req.headers.range, size);
  if (!range) {
    ctx.res.writeHead(416, { 'Content-Range': `bytes */${size}` }).end();
    return { kind: 'handled' };
  }
  const { start, end } = range;
  if (range.partial) headers['Content-Range'] = `bytes ${start}-${end}/${size}`;
  ctx.res.writeHead(range.partial ? 206 : 200, { ...headers, 'Accept-Ranges': 'bytes', 'Content-Length': size === 0 ? 0 : end - start + 1 });
  if (ctx.method === 'HEAD' || size === 0) ctx.res.end();
  else createReadStream(path, { start, end }).pipe(ctx.res);
  return { kind: 'handled' };
}

export function bool(value: unknown, field: string): boolean {
  if (value === true || value === 1 || value === '1' || value === 'true') return true;
  if (value === false || value === 0 || value === '0' || value === 'false' || value === undefined || value === null) return false;
  throw unprocessable(`The ${field} field must be true or false.`);
}
