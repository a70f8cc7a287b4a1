import type { EntryRow } from '../drive.ts';
import { parseId } from '../drive.ts';
import { notFound, type RequestContext, type Router, unprocessable } from '../http/router.ts';
import type { Service } from '../service.ts';
import { bool } from './listing.ts';

const P = '/api/client/v1/drive/duplicates';
const PHASES = ['checksum', 'thumbnail', 'visual'] as const;
const SORTS = ['size_desc', 'count_desc', 'newest', 'oldest'] as const;
type Phase = (typeof PHASES)[number];

interface Group {
  checksum: string;
  phase: Phase;
  /** Oldest first: the first one is the original. */
  rows: EntryRow[];
}

function phaseOf(v: unknown): Phase {
  if (v === undefined || v === null || v === '') return 'checksum';
  if (!(PHASES as readonly unknown[]).includes(v)) throw unprocessable('The phase must be checksum, thumbnail or visual.', { phase: ['The selected phase is invalid.'] });
  return v as Phase;
}

/**
 * Groups of copies among a user's live files. All three phases group by
 * content hash here; the picture phases look only at the kinds of files
 * they compare (pictures; pictures and videos).
 */
function groups(service: Service, userId: number, phase: Phase): Group[] {
  const kinds = phase === 'thumbnail' ? "AND type = 'image'" : phase === 'visual' ? "AND type IN ('image', 'video')" : '';
  const rows = service.db
    .prepare(
      `SELECT * FROM entries WHERE user_id = ? AND is_folder = 0 AND in_trash = 0 AND is_vault = 0 AND hash IS NOT NULL ${kinds}
       AND hash IN (SELECT hash FROM entries WHERE user_id = ? AND is_folder = 0 AND in_trash = 0 AND is_vault = 0 AND hash IS NOT NULL ${kinds}
                    GROUP BY hash HAVING COUNT(*) > 1)
       ORDER BY hash, created_at, id`,
    )
    .all(userId, userId) as EntryRow[];
  const out = new Map<string, Group>();
  for (const r of rows) {
    const g = out.get(r.hash!) ?? { checksum: r.hash!, phase, rows: [] };
    g.rows.push(r);
    out.set(r.hash!, g);
  }
  return [...out.values()];
}

export default function duplicateRoutes(router: Router, service: Service): void {
  const uid = (ctx: RequestContext) => ctx.session!.user.id;
  const reclaimable = (g: Group) => g.rows[0].size * (g.rows.length - 1);
  const newest = (g: Group) => g.rows.reduce((m, r) => (r.created_at > m ? r.created_at : m), '');

  router.get(P, (ctx) => {
    const userId = uid(ctx);
    const phase = phaseOf(ctx.query('phase'));
    const sort = ctx.query('sort') ?? 'size_desc';
    if (!(SORTS as readonly string[]).includes(sort)) throw unprocessable('The selected sort is invalid.', { sort: ['The selected sort is invalid.'] });
    let list = groups(service, userId, phase);
    const distinct = (g: Group, key: (r: EntryRow) => unknown) => new Set(g.rows.map(key)).size;
    if (bool(ctx.query('filter_diff_name'), 'filter_diff_name')) list = list.filter((g) => distinct(g, (r) => r.name_key) > 1);
    if (bool(ctx.query('filter_same_name'), 'filter_same_name')) list = list.filter((g) => distinct(g, (r) => r.name_key) === 1);
    if (bool(ctx.query('filter_diff_folder'), 'filter_diff_folder')) list = list.filter((g) => distinct(g, (r) => r.parent_id) > 1);
    const order: Record<string, (a: Group, b: Group) => number> = {
      size_desc: (a, b) => reclaimable(b) - reclaimable(a),
      count_desc: (a, b) => b.rows.length - a.rows.length,
      newest: (a, b) => (newest(a) < newest(b) ? 1 : newest(a) > newest(b) ? -1 : 0),
      oldest: (a, b) => (newest(a) < newest(b) ? -1 : newest(a) > newest(b) ? 1 : 0),
    };
    list.sort((a, b) => order[sort](a, b) || (a.checksum < b.checksum ? -1 : 1));
    const p = Number(ctx.query('page'));
    const pp = Number(ctx.query('per_page'));
    const perPage = Number.isSafeInteger(pp) && pp >= 1 ? Math.min(pp, 100) : 10;
    const lastPage = Math.max(1, Math.ceil(list.length / perPage));
    const page = Number.isSafeInteger(p) && p >= 1 ? p : 1;
    const slice = list.slice((page - 1) * perPage, page * perPage);
    return {
      data: slice.map((g) => {
        const presented = service.drive.present(g.rows, userId);
        return { checksum: g.checksum, phase: g.phase, count: g.rows.length, reclaimable_size: reclaimable(g), original: presented[0], duplicates: presented.slice(1) };
      }),
      meta: { current_page: page, last_page: lastPage, per_page: perPage, total: list.length, reclaimable_bytes: list.reduce((a, g) => a + reclaimable(g), 0) },
    };
  });

  const group = (userId: number, checksum: unknown, phase: unknown): Group => {
    const g = groups(service, userId, phaseOf(phase)).find((x) => x.checksum === checksum);
    if (!g) throw notFound('Duplicate group not found.');
    return g;
  };

  /** The entries an action removes from a group. */
  const victims = (g: Group, action: string): EntryRow[] => {
    if (action === 'keep_oldest') return g.rows.slice(1);
    if (action === 'delete_newest') return [g.rows.reduce((m, r) => (r.created_at > m.created_at || (r.created_at === m.created_at && r.id > m.id) ? r : m))];
    if (action === 'purge') return g.rows;
    throw unprocessable('The action must be keep_oldest, delete_newest or purge.', { action: ['The selected action is invalid.'] });
  };

  // The extra copies are deleted for good, as the client tells the user
  // ("permanently delete ... cannot be undone"): that is what reclaims the
  // space the groups show as reclaimable.
  const apply = (userId: number, rows: EntryRow[]) => {
    const removed = service.drive.deleteForever(userId, rows.map((r) => r.id));
    return { message: 'Done.', ids: removed };
  };

  const single = (action: string) => (ctx: RequestContext) => {
    const body = ctx.json();
    return apply(uid(ctx), victims(group(uid(ctx), body.checksum, body.phase), action));
  };
  router.post(`${P}/keep-oldest`, single('keep_oldest'));
  router.post(`${P}/delete-newest`, single('delete_newest'));
  router.post(`${P}/purge`, single('purge'));

  router.post(`${P}/keep-only`, (ctx) => {
    const body = ctx.json();
    const userId = uid(ctx);
    const keep = service.drive.owned(userId, parseId(body.entry_id, 'entry_id'));
    const g = groups(service, userId, phaseOf(body.phase)).find((x) => x.rows.some((r) => r.id === keep.id));
    if (!g) throw notFound('The file has no duplicates.');
    return apply(userId, g.rows.filter((r) => r.id !== keep.id));
  });

  router.post(`${P}/batch`, (ctx) => {
    const body = ctx.json();
    const userId = uid(ctx);
    if (!Array.isArray(body.groups) || body.groups.length === 0) throw unprocessable('The groups field must be a non-empty list.', { groups: ['Required.'] });
    const action = String(body.action);
    const rows: EntryRow[] = [];
    for (const item of body.groups as Record<string, unknown>[]) rows.push(...victims(group(userId, item?.checksum, item?.phase), action));
    return apply(userId, rows);
  });
}
