import { gunzipSync } from 'node:zlib';

/**
 * The analytics service as tests see it: an ingestion host (a path of the
 * harness) that keeps every event the clients send, decoded, so a test can
 * read back what left the program — and check that no secret did.
 */

export interface RecordedEvent {
  event: string;
  properties: Record<string, unknown>;
  /** The event's own time field as sent (an ISO 8601 text for this client). */
  timestamp: unknown;
  distinct_id: unknown;
  /** The ingestion path below the host ("/e/", "/s/", …). */
  path: string;
}

export interface RecordedRequest {
  method: string;
  path: string;
  query: string;
  /** The decoded body text, as the client sent it after undoing its encoding. */
  text: string;
}

const LIMIT = 5_000;

function decodeBody(body: Buffer, query: URLSearchParams, contentType: string): string {
  const compression = query.get('compression') ?? '';
  if (compression === 'gzip-js' || compression === 'gzip' || (body[0] === 0x1f && body[1] === 0x8b)) {
    try {
      return gunzipSync(body).toString('utf8');
    } catch {
      return body.toString('utf8');
    }
  }
  let text = body.toString('utf8');
  // The form encoding: data=<base64 of the JSON text>.
  if (contentType.includes('application/x-www-form-urlencoded') || text.startsWith('data=')) {
    const data = new URLSearchParams(text).get('data');
    if (data !== null) text = data;
  }
  if (compression === 'base64' || /^[A-Za-z0-9+/=]+$/.test(text.trim())) {
    const decoded = Buffer.from(text, 'base64').toString('utf8');
    if (/^\s*[[{]/.test(decoded)) return decoded;
  }
  return text;
}

function eventsOf(parsed: unknown): Record<string, unknown>[] {
  if (Array.isArray(parsed)) return parsed.filter((e) => e && typeof e === 'object');
  if (parsed && typeof parsed === 'object') {
    const o = parsed as Record<string, unknown>;
    if (Array.isArray(o.batch)) return eventsOf(o.batch);
    if (typeof o.event === 'string') return [o];
  }
  return [];
}

export class AnalyticsSink {
  private recorded: RecordedEvent[] = [];
  private log: RecordedRequest[] = [];

  /** Takes one request of a client; returns the events it carried. */
  take(method: string, path: string, query: URLSearchParams, body: Buffer, contentType: string): RecordedEvent[] {
    const text = body.length ? decodeBody(body, query, contentType) : '';
    this.log.push({ method, path, query: query.toString(), text });
    if (this.log.length > LIMIT) this.log.splice(0, this.log.length - LIMIT);
    let parsed: unknown = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      return [];
    }
    // Flag and configuration requests carry no events.
    if (!/^\/(e|i\/v0\/e|batch|capture|track|engage|s)\/?$/.test(path)) return [];
    const events = eventsOf(parsed).map((e) => ({
      event: String(e.event),
      properties: e.properties && typeof e.properties === 'object' ? (e.properties as Record<string, unknown>) : {},
      timestamp: e.timestamp,
      distinct_id: e.distinct_id ?? (e.properties as Record<string, unknown> | undefined)?.distinct_id,
      path,
    }));
    this.recorded.push(...events);
    if (this.recorded.length > LIMIT) this.recorded.splice(0, this.recorded.length - LIMIT);
    return events;
  }

  events(): RecordedEvent[] {
    return [...this.recorded];
  }

  requests(): RecordedRequest[] {
    return [...this.log];
  }

  clear(): void {
    this.recorded = [];
    this.log = [];
  }
}

const sinks = new WeakMap<object, AnalyticsSink>();

/** The sink of one service instance. */
export function analyticsSinkOf(service: object): AnalyticsSink {
  let sink = sinks.get(service);
  if (!sink) {
    sink = new AnalyticsSink();
    sinks.set(service, sink);
  }
  return sink;
}
