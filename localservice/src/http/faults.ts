import type { IncomingMessage, ServerResponse } from 'node:http';
import type { FaultRule } from '../harness.ts';

/**
 * Cuts the connection once `limit` bytes of the answer's body have gone out.
 * The headers (with the full Content-Length) are sent as usual, so the client
 * sees a transfer that breaks off in the middle.
 */
export function cutResponseAfter(res: ServerResponse, limit: number): void {
  let sent = 0;
  let cut = false;
  const write = res.write.bind(res) as (chunk: unknown, ...rest: unknown[]) => boolean;
  const end = res.end.bind(res) as (...args: unknown[]) => ServerResponse;
  const cutNow = () => {
    if (cut) return;
    cut = true;
    // Let the bytes already handed over reach the socket before it goes.
    res.socket?.end();
    setTimeout(() => res.socket?.destroy(), 20).unref();
  };
  const pass = (chunk: unknown, encoding?: unknown): boolean => {
    if (cut) return false;
    if (chunk === undefined || chunk === null || typeof chunk === 'function') return true;
    const buf = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk as string, typeof encoding === 'string' ? (encoding as BufferEncoding) : 'utf8');
    const room = limit - sent;
    if (buf.length <= room) {
      sent += buf.length;
      const ok = write(buf);
      if (sent >= limit && buf.length > 0) cutNow();
      return ok;
    }
    if (room > 0) write(buf.subarray(0, room));
    sent = limit;
    cutNow();
    return false;
  };
  (res as unknown as { write: unknown }).write = (chunk: unknown, encoding?: unknown) => pass(chunk, encoding);
  (res as unknown as { end: unknown }).end = (chunk?: unknown, encoding?: unknown) => {
    if (!res.headersSent) res.flushHeaders();
    if (chunk !== undefined && typeof chunk !== 'function') pass(chunk, encoding);
    if (!cut) {
      if (limit === 0) cutNow();
      else end();
    }
    return res;
  };
}

export interface FaultContext {
  req: IncomingMessage;
  res: ServerResponse;
  /** Answers that hang are kept here so that closing the service ends them. */
  hanging: Set<ServerResponse>;
  /** Writes a JSON or text answer. */
  send(status: number, body: unknown, headers: Record<string, string>): void;
}

/**
 * Applies an injected fault. Returns true when the fault took over the
 * request (an answer was sent, the connection dropped, or it hangs); a
 * byte-count cut of the answer only arms the response and returns false.
 */
export async function applyFault(rule: FaultRule, f: FaultContext): Promise<boolean> {
  if (rule.latency_ms) await new Promise((r) => setTimeout(r, rule.latency_ms));
  if (rule.drop) {
    f.req.socket.destroy();
    return true;
  }
  if (rule.hang) {
    f.hanging.add(f.res);
    f.res.on('close', () => f.hanging.delete(f.res));
    return true;
  }
  if (rule.drop_after_bytes !== undefined) cutResponseAfter(f.res, rule.drop_after_bytes);
  if (rule.status !== undefined) {
    f.send(rule.status, rule.body ?? { message: 'Injected fault.' }, rule.headers ?? {});
    return true;
  }
  return false;
}
