import { analyticsSinkOf } from '../analytics-sink.ts';
import type { RequestContext, Router } from '../http/router.ts';
import type { Service } from '../service.ts';

const HOST = '/__test/analytics';

// What the analytics client asks for besides events: its flags and remote
// configuration. Nothing is switched on beyond what the client itself sets.
const FLAGS = { featureFlags: {}, featureFlagPayloads: {}, errorsWhileComputingFlags: false, sessionRecording: false };
const REMOTE_CONFIG = { sessionRecording: false, autocaptureExceptions: true, heatmaps: false, surveys: false };

/**
 * The analytics ingestion host of the harness: point a client's host at
 * `{base}/__test/analytics`, then read what it sent with GET `/__test/analytics`.
 */
export default function analyticsSinkRoutes(router: Router, service: Service): void {
  const sink = analyticsSinkOf(service);
  const o = { auth: 'none' as const, maxBody: 16 * 1024 * 1024 };

  router.get(HOST, () => ({ events: sink.events(), requests: sink.requests() }), o);
  router.delete(HOST, () => {
    sink.clear();
    return { ok: true };
  }, o);

  const ingest = (ctx: RequestContext) => {
    const path = ctx.rawPath.slice(HOST.length) || '/';
    const contentType = String(ctx.req.headers['content-type'] ?? '');
    const events = sink.take(ctx.method, path, ctx.url.searchParams, ctx.body, contentType);
    if (/^\/(flags|decide)\/?$/.test(path)) return FLAGS;
    if (/^\/array\/[^/]+\/config(\.js)?$/.test(path)) return REMOTE_CONFIG;
    return { status: 1, received: events.length };
  };
  for (let depth = 1; depth <= 4; depth++) {
    const pattern = HOST + Array.from({ length: depth }, (_, i) => `/:p${i}`).join('');
    router.post(pattern, ingest, o);
    router.get(pattern, ingest, o);
  }
}
