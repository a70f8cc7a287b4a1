/**
 * Client of the local service's test harness (available when the service
 * runs with --test). Plain fetch, so it works in Node and in browser tests.
 */

import type { RecordedEvent, RecordedRequest } from '../analytics-sink.ts';
import type { FaultRule, LoggedRequest } from '../harness.ts';
import type { SeedNode } from '../seed.ts';

export type { LoggedRequest, RecordedEvent, RecordedRequest, SeedNode };

/** A fault as the test asks for it: the service fills in the id; any method when none is given. */
export type FaultSpec = Omit<FaultRule, 'id' | 'method'> & { method?: string };

export interface ServiceSettings {
  uploads?: Partial<{
    mode: 'auto' | 'chunked' | 's3-multipart' | 's3-direct' | 'direct';
    part_size: number;
    chunk_size: number;
    direct_max: number;
    single_max: number;
    session_ttl_ms: number;
    url_ttl_ms: number;
  }>;
  remote_downloads?: Partial<{ bytes_per_second: number; vesper_available: boolean; vesper_hosts: string[]; max_bytes: number }>;
  downloads?: Partial<{ url_host: 'storage' | 'service' | 'mixed' }>;
  vault?: Partial<{ max_attempts: number; window_ms: number; lockout_ms: number }>;
}

export interface StorageLog {
  base_url: string;
  requests: { method: string; path: string; status: number; authorization: boolean; signed: boolean; at: string }[];
  authorization_seen: boolean;
  signature_seen: boolean;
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

export interface RealtimeState {
  accepting: boolean;
  connections: { socket_id: string; channels: string[] }[];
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
  configure(c: ServiceSettings & {
    page_size?: number | null;
    listing?: { form?: 'both' | 'lists' | 'paginated'; more?: 'all' | 'has_more' | 'next_page_url' | 'pages'; favorite_flag?: boolean } | null;
    maintenance?: { active: boolean; message?: string | null; retry_after?: number | null };
    settings?: Record<string, unknown>;
  }): Promise<unknown> {
    return this.call('PUT', 'config', c);
  }
  /** What object storage received, and whether any request carried credentials. */
  storage(): Promise<StorageLog> {
    return this.call('GET', 'storage');
  }
  clearStorage(): Promise<unknown> {
    return this.call('DELETE', 'storage');
  }
  uploads(): Promise<{ uploads: { id: string; user_id: number; method: string; filename: string; size: number; state: string; pieces: number }[] }> {
    return this.call('GET', 'uploads');
  }
  /** Expires one unfinished upload (or all of them), as if its time had run out. */
  expireUploads(uploadId?: string): Promise<{ expired: number }> {
    return this.call('POST', 'uploads/expire', uploadId ? { upload_id: uploadId } : {});
  }
  publish(userId: number, event: string, data: unknown = {}): Promise<{ delivered: number }> {
    return this.call('POST', 'publish', { user_id: userId, event, data });
  }
  revoke(r: { token_id: number } | { user_id: number; device_id: string }): Promise<unknown> {
    return this.call('POST', 'revoke', r);
  }
  /** The broadcast channel's open sockets and their channels. */
  realtime(): Promise<RealtimeState> {
    return this.call('GET', 'realtime');
  }
  /** accepting false takes the channel down (sockets dropped, new ones refused); drop only drops. */
  setRealtime(r: { accepting?: boolean; drop?: boolean }): Promise<RealtimeState> {
    return this.call('PUT', 'realtime', r);
  }
  /** The ingestion host for an analytics client of the page. */
  analyticsHost(): string {
    return `${this.baseUrl}/__test/analytics`;
  }
  /** What analytics clients sent to that host: events and decoded request bodies. */
  analytics(): Promise<{ events: RecordedEvent[]; requests: RecordedRequest[] }> {
    return this.call('GET', 'analytics');
  }
  clearAnalytics(): Promise<unknown> {
    return this.call('DELETE', 'analytics');
  }
}
