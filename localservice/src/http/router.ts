import type { IncomingMessage, ServerResponse } from 'node:http';
import type { AuthSession } from '../accounts.ts';
import type { Form, FormOptions, PartSink } from './multipart.ts';

/** An error answered to the client as JSON `{message, ...extra}`. */
export class HttpError extends Error {
  constructor(
    public status: number,
    message: string,
    public extra: Record<string, unknown> = {},
    public headers: Record<string, string> = {},
  ) {
    super(message);
  }
}

export const notFound = (what = 'Not found.') => new HttpError(404, what);
export const unprocessable = (message: string, errors?: Record<string, string[]>) =>
  new HttpError(422, message, errors ? { errors } : {});

export interface RequestContext {
  req: IncomingMessage;
  res: ServerResponse;
  method: string;
  url: URL;
  /** The path exactly as received, percent-encoding kept. */
  rawPath: string;
  /** Percent-decoded path segments matched against the route. */
  params: Record<string, string>;
  /** The body, on routes that take it whole (empty on routes that stream it). */
  body: Buffer;
  /** Set by the bearer check on routes that need (or accept) a session. */
  session: AuthSession | null;
  /** The body parsed as a JSON object; throws 422 when it is not one. */
  json(): Record<string, unknown>;
  /** Reads the body as a multipart form while it arrives (routes with `body: 'stream'`). */
  form<S extends PartSink>(opts: Omit<FormOptions<S>, 'maxBytes' | 'dropAfterBytes'>): Promise<Form<S>>;
  query(name: string): string | null;
}

export type Reply =
  | { kind: 'json'; status: number; body: unknown; headers?: Record<string, string> }
  | { kind: 'raw'; status: number; body: Buffer | string; headers: Record<string, string> }
  | { kind: 'handled' };

export type Handler = (ctx: RequestContext) => Promise<Reply | unknown> | Reply | unknown;

export interface RouteOptions {
  /** 'required': 401 without a valid bearer; 'optional': read when present; 'none': ignored. */
  auth?: 'required' | 'optional' | 'none';
  /** Largest accepted body in bytes; the service default when absent. */
  maxBody?: number;
  /**
   * 'stream': a multipart body is left for the handler to read with
   * `ctx.form()` (large files go to disk as they arrive); any other body is
   * read whole, within the service default. 'buffer' (default): read whole.
   */
  body?: 'buffer' | 'stream';
}

interface Route {
  method: string;
  segments: string[];
  handler: Handler;
  options: RouteOptions;
}

export interface RouteMatch {
  route: Route;
  params: Record<string, string>;
}

export const json = (body: unknown, status = 200, headers?: Record<string, string>): Reply => ({
  kind: 'json',
  status,
  body,
  headers,
});
export const raw = (body: Buffer | string, headers: Record<string, string>, status = 200): Reply => ({
  kind: 'raw',
  status,
  body,
  headers,
});

export function isReply(v: unknown): v is Reply {
  return !!v && typeof v === 'object' && 'kind' in v && ['json', 'raw', 'handled'].includes((v as Reply).kind);
}

/**
 * Path-pattern router. Patterns are "/"-separated; a segment ":name" captures
 * one decoded segment. Route modules register into one router so that new
 * areas of the interface can be added without touching the others.
 */
export class Router {
  private routes: Route[] = [];

  add(method: string, pattern: string, handler: Handler, options: RouteOptions = {}): void {
    this.routes.push({ method: method.toUpperCase(), segments: split(pattern), handler, options });
  }
  get(p: string, h: Handler, o?: RouteOptions) {
    this.add('GET', p, h, o);
  }
  post(p: string, h: Handler, o?: RouteOptions) {
    this.add('POST', p, h, o);
  }
  put(p: string, h: Handler, o?: RouteOptions) {
    this.add('PUT', p, h, o);
  }
  patch(p: string, h: Handler, o?: RouteOptions) {
    this.add('PATCH', p, h, o);
  }
  delete(p: string, h: Handler, o?: RouteOptions) {
    this.add('DELETE', p, h, o);
  }

  /** Finds the route; `allowed` lists the methods of routes with a matching path. */
  match(method: string, rawPath: string): { found?: RouteMatch; allowed: string[] } {
    const segs = split(rawPath);
    const allowed: string[] = [];
    const m = method === 'HEAD' ? 'GET' : method;
    for (const route of this.routes) {
      const params = matchSegments(route.segments, segs);
      if (!params) continue;
      if (route.method === m) return { found: { route, params }, allowed };
      allowed.push(route.method);
    }
    return { allowed };
  }
}

function split(path: string): string[] {
  return path.split('/').filter((s) => s.length > 0);
}

function matchSegments(pattern: string[], segs: string[]): Record<string, string> | null {
  if (pattern.length !== segs.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < pattern.length; i++) {
    const p = pattern[i];
    if (p.startsWith(':')) {
      try {
        params[p.slice(1)] = decodeURIComponent(segs[i]);
      } catch {
        return null;
      }
    } else if (p !== segs[i]) return null;
  }
  return params;
}
