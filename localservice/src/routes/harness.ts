import { clearDatabase, setState } from '../db.ts';
import { parseId } from '../drive.ts';
import { HttpError, json, type Router, unprocessable } from '../http/router.ts';
import { REALTIME_EVENTS } from '../realtime.ts';
import { applySeed, type SeedSpec, seedDemo } from '../seed.ts';
import { DEFAULT_LISTING_SHAPE, LISTING_FORMS, type ListingForm, MORE_SIGNALS, type MoreSignal, type Service } from '../service.ts';
import { CLIENT_SETTINGS_KEY } from './settings.ts';
import analyticsSinkRoutes from './analytics-sink.ts';
import { analyticsSinkOf } from '../analytics-sink.ts';

const H = '/__test';

/** The test harness' control interface; only registered in test mode. */
export default function harnessRoutes(router: Router, service: Service): void {
  const o = { auth: 'none' as const, maxBody: 64 * 1024 * 1024 };

  const seed = async (spec: Record<string, unknown>) => {
    if (spec.seed === 'demo') {
      const r = await seedDemo(service);
      const user = r?.user ?? service.accounts.findByEmail(service.config.demo.email)!;
      return { user: service.accounts.present(user), token: spec.token === false ? null : service.accounts.issueToken(user.id, {}).token, ids: r?.ids ?? {} };
    }
    const r = await applySeed(service, spec as SeedSpec);
    const token = spec.token === false ? null : service.accounts.issueToken(r.user.id, { device_id: 'harness', device_name: 'Test harness', device_type: 'desktop' }).token;
    return { user: service.accounts.present(r.user), token, ids: r.ids };
  };

  router.post(`${H}/reset`, async (ctx) => {
    const body = ctx.json();
    service.realtime.disconnectAll();
    service.realtime.accepting = true;
    analyticsSinkOf(service).clear();
    service.stopBackgroundWork();
    clearDatabase(service.db);
    service.objects.clear();
    service.uploads.clear();
    service.storage.clearLog();
    service.storage.clearRequests();
    service.settings.reset();
    service.vault?.reset();
    service.harness.reset();
    service.nonces.clear();
    service.pageSizeOverride = null;
    service.listingShape = { ...DEFAULT_LISTING_SHAPE };
    if (body.seed) return seed(body);
    return { ok: true };
  }, o);

  router.post(`${H}/seed`, (ctx) => seed(ctx.json()), o);

  router.get(`${H}/faults`, () => ({ faults: service.harness.faults() }), o);
  router.post(`${H}/faults`, (ctx) => {
    try {
      return json({ fault: service.harness.addFault(ctx.json()) }, 201);
    } catch (e) {
      throw unprocessable((e as Error).message);
    }
  }, o);
  router.delete(`${H}/faults`, () => {
    service.harness.clearFaults();
    return { ok: true };
  }, o);
  router.delete(`${H}/faults/:id`, (ctx) => {
    if (!service.harness.removeFault(Number(ctx.params.id))) throw new HttpError(404, 'No such fault.');
    return { ok: true };
  }, o);

  router.get(`${H}/requests`, async () => {
    await service.storage.flushLog();
    return service.harness.requests();
  }, o);
  router.delete(`${H}/requests`, () => {
    service.storage.clearRequests();
    service.harness.clearRequests();
    return { ok: true };
  }, o);

  const configAnswer = () => ({ page_size: service.pageSize(), listing: { ...service.listingShape }, maintenance: service.maintenance(), ...service.settings.snapshot() });
  router.get(`${H}/config`, () => configAnswer(), o);
  router.put(`${H}/config`, (ctx) => {
    const body = ctx.json();
    if (body.page_size !== undefined) {
      const n = Number(body.page_size);
      if (body.page_size === null) service.pageSizeOverride = null;
      else if (!Number.isSafeInteger(n) || n < 1 || n > 500) throw unprocessable('page_size must be 1 to 500.');
      else service.pageSizeOverride = n;
    }
    if (body.listing !== undefined) {
      const l = (body.listing ?? {}) as Record<string, unknown>;
      const next = { ...service.listingShape };
      if (l.form !== undefined) {
        if (!LISTING_FORMS.includes(l.form as ListingForm)) throw unprocessable(`listing.form must be one of ${LISTING_FORMS.join(', ')}.`);
        next.form = l.form as ListingForm;
      }
      if (l.more !== undefined) {
        if (!MORE_SIGNALS.includes(l.more as MoreSignal)) throw unprocessable(`listing.more must be one of ${MORE_SIGNALS.join(', ')}.`);
        next.more = l.more as MoreSignal;
      }
      if (l.favorite_flag !== undefined) {
        if (typeof l.favorite_flag !== 'boolean') throw unprocessable('listing.favorite_flag must be true or false.');
        next.favoriteFlag = l.favorite_flag;
      }
      service.listingShape = body.listing === null ? { ...DEFAULT_LISTING_SHAPE } : next;
    }
    if (body.maintenance !== undefined) {
      const m = (body.maintenance ?? {}) as Record<string, unknown>;
      const retry = m.retry_after === undefined || m.retry_after === null ? null : Number(m.retry_after);
      if (retry !== null && (!Number.isSafeInteger(retry) || retry < 0)) throw unprocessable('retry_after must be whole seconds.');
      service.setMaintenance({ active: !!m.active, message: typeof m.message === 'string' ? m.message : null, retry_after: retry });
    }
    try {
      service.settings.apply(body);
    } catch (e) {
      throw unprocessable((e as Error).message);
    }
    if (body.settings !== undefined) {
      if (!body.settings || typeof body.settings !== 'object') throw unprocessable('settings must be an object.');
      setState(service.db, CLIENT_SETTINGS_KEY, body.settings);
    }
    return configAnswer();
  }, o);

  router.get(`${H}/storage`, async () => ({ base_url: service.storage.baseUrl(), ...(await service.storage.requests()) }), o);
  router.delete(`${H}/storage`, () => {
    service.storage.clearLog();
    return { ok: true };
  }, o);
  router.get(`${H}/uploads`, () => ({ uploads: service.uploads.list() }), o);
  router.post(`${H}/uploads/expire`, (ctx) => {
    const id = ctx.json().upload_id;
    return { expired: service.uploads.expireNow(typeof id === 'string' ? id : undefined) };
  }, o);

  router.post(`${H}/publish`, (ctx) => {
    const body = ctx.json();
    const userId = parseId(body.user_id, 'user_id');
    const event = typeof body.event === 'string' ? body.event : '';
    if (!(REALTIME_EVENTS as readonly string[]).includes(event) && !event.startsWith('App\\Events\\')) {
      throw unprocessable(`Unknown event ${event}.`);
    }
    return { delivered: service.publish(userId, event, body.data ?? {}) };
  }, o);

  // The broadcast channel: its sockets, and a switch that takes it down
  // (open sockets dropped, new ones refused) and brings it back.
  const realtimeAnswer = () => ({ accepting: service.realtime.accepting, connections: service.realtime.connections() });
  router.get(`${H}/realtime`, () => realtimeAnswer(), o);
  router.put(`${H}/realtime`, (ctx) => {
    const body = ctx.json();
    if (body.accepting !== undefined) {
      if (typeof body.accepting !== 'boolean') throw unprocessable('accepting must be true or false.');
      service.realtime.accepting = body.accepting;
    }
    if (body.drop === true || body.accepting === false) service.realtime.disconnectAll();
    return realtimeAnswer();
  }, o);

  router.post(`${H}/revoke`, (ctx) => {
    const body = ctx.json();
    let revoked: { user_id: number; token_ids: number[]; device_id: string | null };
    if (body.token_id !== undefined) {
      const tokenId = parseId(body.token_id, 'token_id');
      const owner = service.accounts.tokenOwner(tokenId);
      if (!owner) throw new HttpError(404, 'No such token.');
      service.accounts.revokeToken(tokenId);
      revoked = { user_id: owner.user_id, token_ids: [tokenId], device_id: owner.device_id };
    } else if (typeof body.device_id === 'string') {
      const userId = parseId(body.user_id, 'user_id');
      revoked = { user_id: userId, token_ids: service.accounts.revokeDevice(userId, body.device_id), device_id: body.device_id };
    } else throw unprocessable('Give token_id, or user_id and device_id.');
    for (const id of revoked.token_ids.length ? revoked.token_ids : [null]) {
      service.publish(revoked.user_id, 'DeviceRevoked', { token_id: id, device_id: revoked.device_id });
    }
    return revoked;
  }, o);

  analyticsSinkRoutes(router, service);

  router.get(`${H}/devices/:user`, (ctx) => ({ devices: service.accounts.devices(parseId(ctx.params.user, 'user')) }), o);
}
