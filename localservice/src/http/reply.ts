import type { ServerResponse } from 'node:http';
import { bodyLeft, closeAfterAnswer } from './early-answer.ts';
import type { Reply } from './router.ts';

/** Writes a handler's answer; an answer given before the request's body was read ends the connection. */
export function sendReply(res: ServerResponse, reply: Reply): void {
  if (reply.kind === 'handled' || res.headersSent) return;
  if (bodyLeft(res.req)) closeAfterAnswer(res);
  if (reply.kind === 'json') {
    const text = reply.status === 204 ? '' : JSON.stringify(reply.body ?? null);
    res.writeHead(reply.status, {
      ...(reply.status === 204 ? {} : { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) }),
      'Cache-Control': 'no-store',
      ...(reply.headers ?? {}),
    });
    res.end(text);
    return;
  }
  // A text goes out as it is (a listing page is most of a megabyte): copying it into a buffer first cost a copy.
  const length = typeof reply.body === 'string' ? Buffer.byteLength(reply.body) : reply.body.length;
  res.writeHead(reply.status, { 'Content-Length': length, ...reply.headers });
  res.end(reply.body);
}

/** An injected fault's answer: a text as it is, anything else as JSON. */
export function writeReply(res: ServerResponse, status: number, body: unknown, headers: Record<string, string>): void {
  if (typeof body === 'string') sendReply(res, { kind: 'raw', status, body, headers: { 'Content-Type': 'text/plain; charset=utf-8', ...headers } });
  else sendReply(res, { kind: 'json', status, body, headers });
}
