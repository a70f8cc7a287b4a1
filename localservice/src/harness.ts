/** Test-harness state: injected faults and the request log. */

export interface FaultRule {
  id: number;
  /** Upper-case method, or "*" for any. */
  method: string;
  /** Exact path, or a pattern where "*" stands for any text ("/api/client/v1/drive/*"). */
  path: string;
  status?: number;
  body?: unknown;
  headers?: Record<string, string>;
  latency_ms?: number;
  hang?: boolean;
  drop?: boolean;
  /** Sends this many bytes of the answer's body, then cuts the connection. */
  drop_after_bytes?: number;
  /** Reads this many bytes of the request's body, then cuts the connection. */
  drop_request_after_bytes?: number;
  /** Only the object-storage PUT of this part number (1-based) of a multipart upload. */
  part_number?: number;
  /** Only the chunk upload with this index (0-based) of a chunked upload. */
  chunk_index?: number;
  /** How many matching requests the rule still applies to; absent means always. */
  times?: number;
}

export interface LoggedRequest {
  method: string;
  path: string;
  query: string;
  status: number;
  at: string;
  duration_ms: number;
  /** "storage" for requests to the object-storage address. */
  host?: string;
  /** Whether the request carried an Authorization header (object storage records this). */
  authorization?: boolean;
}

/** What a request can be matched on besides method and path. */
export interface FaultAttributes {
  part_number?: number;
  chunk_index?: number;
}

/** Requests the log answers at most (the latest). */
export const LOG_LIMIT = 10_000;

function patternToRegExp(pattern: string): RegExp {
  const escaped = pattern.split('*').map((p) => p.replace(/[.+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp('^' + escaped.join('.*') + '$');
}

/** Milliseconds since the epoch, to a fraction: the same clock on every thread. */
export function preciseNow(): number {
  return performance.timeOrigin + performance.now();
}

export class HarnessState {
  private rules: (FaultRule & { re: RegExp })[] = [];
  private nextId = 1;
  private log: LoggedRequest[] = [];
  /** Where each entry of the log stands in time, so that entries handed over later are put in their place. */
  private times: number[] = [];
  private counts = new Map<string, number>();
  /** How many rules are installed, shared with the storage thread so that it asks only when there are some. */
  readonly ruleCount = new Int32Array(new SharedArrayBuffer(4));

  private setRules(rules: (FaultRule & { re: RegExp })[]): void {
    this.rules = rules;
    Atomics.store(this.ruleCount, 0, rules.length);
  }

  addFault(input: Record<string, unknown>): FaultRule {
    if (typeof input.path !== 'string' || !input.path.startsWith('/')) throw new Error('path must start with "/"');
    const rule: FaultRule = {
      id: this.nextId++,
      method: typeof input.method === 'string' ? input.method.toUpperCase() : '*',
      path: input.path,
    };
    if (input.status !== undefined) {
      const s = Number(input.status);
      if (!Number.isInteger(s) || s < 100 || s > 599) throw new Error('status must be an HTTP status');
      rule.status = s;
    }
    if (input.body !== undefined) rule.body = input.body;
    if (input.headers && typeof input.headers === 'object') {
      rule.headers = Object.fromEntries(Object.entries(input.headers as Record<string, unknown>).map(([k, v]) => [k, String(v)]));
    }
    if (input.latency_ms !== undefined) rule.latency_ms = Math.max(0, Number(input.latency_ms) || 0);
    if (input.hang) rule.hang = true;
    if (input.drop) rule.drop = true;
    for (const key of ['drop_after_bytes', 'drop_request_after_bytes', 'part_number', 'chunk_index'] as const) {
      if (input[key] === undefined) continue;
      const n = Number(input[key]);
      if (!Number.isSafeInteger(n) || n < 0) throw new Error(`${key} must be a whole number`);
      rule[key] = n;
    }
    if (input.times !== undefined) rule.times = Math.max(1, Math.floor(Number(input.times) || 1));
    this.setRules([...this.rules, { ...rule, re: patternToRegExp(rule.path) }]);
    return rule;
  }

  faults(): FaultRule[] {
    return this.rules.map(({ re: _re, ...r }) => r);
  }

  removeFault(id: number): boolean {
    const before = this.rules.length;
    this.setRules(this.rules.filter((r) => r.id !== id));
    return this.rules.length !== before;
  }

  clearFaults(): void {
    this.setRules([]);
  }

  /** The first rule that applies to this request, used up by one when counted. */
  takeFault(method: string, path: string, attrs: FaultAttributes = {}): FaultRule | null {
    const rule = this.rules.find(
      (r) =>
        (r.method === '*' || r.method === method) &&
        r.re.test(path) &&
        (r.part_number === undefined || r.part_number === attrs.part_number) &&
        (r.chunk_index === undefined || r.chunk_index === attrs.chunk_index),
    );
    if (!rule) return null;
    if (rule.times !== undefined) {
      rule.times -= 1;
      if (rule.times <= 0) this.setRules(this.rules.filter((r) => r !== rule));
    }
    const { re: _re, ...copy } = rule;
    return copy;
  }

  record(entry: LoggedRequest, time = preciseNow()): void {
    // Mostly at the end; an entry handed over by the storage thread may belong a little earlier.
    let i = this.log.length;
    while (i > 0 && this.times[i - 1] > time) i--;
    if (i === this.log.length) {
      this.log.push(entry);
      this.times.push(time);
    } else {
      this.log.splice(i, 0, entry);
      this.times.splice(i, 0, time);
    }
    // Cut back now and then, not by one at every request: moving 10,000 entries each time was a visible share of a small request.
    if (this.log.length >= 2 * LOG_LIMIT) {
      this.log.splice(0, this.log.length - LOG_LIMIT);
      this.times.splice(0, this.times.length - LOG_LIMIT);
    }
    const key = `${entry.method} ${entry.path}`;
    this.counts.set(key, (this.counts.get(key) ?? 0) + 1);
  }

  /**
   * Entries of requests another thread served, each with the time it
   * began: a request a client sent after an answer of this thread began
   * after that answer was logged here, so the log keeps their order.
   */
  merge(entries: (LoggedRequest & { began: number })[]): void {
    for (const { began, ...entry } of entries) this.record(entry, began);
  }

  requests(): { requests: LoggedRequest[]; counts: Record<string, number> } {
    return { requests: this.log.slice(-LOG_LIMIT), counts: Object.fromEntries(this.counts) };
  }

  clearRequests(): void {
    this.log = [];
    this.times = [];
    this.counts.clear();
  }

  reset(): void {
    this.clearFaults();
    this.clearRequests();
  }
}
