import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Socket } from 'node:net';

/*
 * Answering a request before its body is read: a refusal should cost no more
 * than the request's head, and still reach the client.
 */

/** How long the rest of a refused body is still taken (and dropped) after the answer. */
const LINGER_MS = 2000;

/**
 * An answer given before the body was read ends the connection: the rest of
 * the body is not worth reading, and it must not be taken for the next
 * request. Closing at once would let the client's unsent bytes reset the
 * connection, which can destroy the answer before the client reads it; so
 * the connection is half-closed after the answer and what still arrives is
 * dropped for a short while. A client that reads the answer stops sending.
 */
export function closeAfterAnswer(res: ServerResponse): void {
  res.setHeader('Connection', 'close');
  const socket = res.req.socket as Socket & { destroySoon?: () => void };
  socket.destroySoon = () => {
    socket.end();
    const timer = setTimeout(() => socket.destroy(), LINGER_MS);
    timer.unref();
    socket.once('close', () => clearTimeout(timer));
  };
}

/** Whether some of the request's body has not been read yet. */
export function bodyLeft(req: IncomingMessage): boolean {
  if (req.complete) return false;
  return Number(req.headers['content-length'] ?? 0) > 0 || req.headers['transfer-encoding'] !== undefined;
}

const continued = new WeakSet<ServerResponse>();

/** Lets a client that waits for it ("Expect: 100-continue") send its body. */
export function continueBody(req: IncomingMessage, res: ServerResponse): void {
  if (/^100-continue$/i.test(String(req.headers.expect ?? '')) && !continued.has(res)) {
    continued.add(res);
    res.writeContinue();
  }
}
