/**
 * Client of the local service's test harness (available when the service
 * runs with --test). Plain fetch, so it works in Node and in browser tests.
 */

export interface FaultSpec {
  method?: string;
  /** Exact path or pattern with "*" ("/api/client/v1/drive/*"). */
  path: string;
  status?: number;
  body?: unknown;
  headers?: Record<string, string>;
  latency_ms?: number;
  hang?: boolean;
  drop?: boolean;
  times?: number;
}

export interface SeedNode {
  name: string;
  type?: 'folder' | 'file';
  children?: SeedNode[];
  content?: string;
  base64?: string;
  size?: number;
  mime?: string;
  favorite?: boolean;
  trashed?: boolean;
  folder_type?: string;
  generate?: { count: number; prefix?: string; ext?: string };
  shared_with?: string[];
}

export interface SeedRequest {
  seed?: 'demo';
  user?: { email: string; password?: string | null; first_name?: string; last_name?: string; is_admin?: boolean };
  entries?: SeedNode[];
  /** false: issue no token. */
  token?: boolean;
}

export interface SeedResponse {
  user: { id: number; email: string; [k: string]: unknown };
  token: string | null;
  ids: Record<string, number>;
}

export interface LoggedRequest {
  method: string;
  path: string;
  query: string;
  status: number;
  at: string;
  duration_ms: number;
}

export class HarnessClient {
  constructor(readonly baseUrl: string) {}

  private async call<T>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await fetch(`${this.baseUrl}/__test/${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`harness ${method} ${path}: ${res.status} ${text}`);
    return (text ? JSON.parse(text) : {}) as T;
  }

  /** Empties the service; with a seed, seeds it again and returns the seeded account. */
  reset(seed?: SeedRequest): Promise<SeedResponse | { ok: true }> {
    return this.call('POST', 'reset', seed ?? {});
  }
  seed(spec: SeedRequest): Promise<SeedResponse> {
    return this.call('POST', 'seed', spec);
  }
  addFault(f: FaultSpec): Promise<{ fault: FaultSpec & { id: number } }> {
    return this.call('POST', 'faults', f);
  }
  faults(): Promise<{ faults: (FaultSpec & { id: number })[] }> {
    return this.call('GET', 'faults');
  }
  removeFault(id: number): Promise<unknown> {
    return this.call('DELETE', `faults/${id}`);
  }
  clearFaults(): Promise<unknown> {
    return this.call('DELETE', 'faults');
  }
  requests(): Promise<{ requests: LoggedRequest[]; counts: Record<string, number> }> {
    return this.call('GET', 'requests');
  }
  /** How many requests reached "METHOD path" since the last clear. */
  async count(method: string, path: string): Promise<number> {
    return (await this.requests()).counts[`${method.toUpperCase()} ${path}`] ?? 0;
  }
  clearRequests(): Promise<unknown> {
    return this.call('DELETE', 'requests');
  }
  configure(c: {
    page_size?: number | null;
    maintenance?: { active: boolean; message?: string | null; retry_after?: number | null };
    settings?: Record<string, unknown>;
  }): Promise<unknown> {
    return this.call('PUT', 'config', c);
  }
  publish(userId: number, event: string, data: unknown = {}): Promise<{ delivered: number }> {
    return this.call('POST', 'publish', { user_id: userId, event, data });
  }
  revoke(r: { token_id: number } | { user_id: number; device_id: string }): Promise<unknown> {
    return this.call('POST', 'revoke', r);
  }
}
