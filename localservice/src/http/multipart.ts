import type { IncomingMessage } from 'node:http';
import { HttpError, unprocessable } from './router.ts';

export interface FormPartHead {
  name: string;
  filename: string | null;
  contentType: string | null;
}

/** Where the bytes of a file part go while the form is read. */
export interface PartSink {
  /** The part's bytes, in order; a returned promise holds the reading back until it settles. */
  write(chunk: Buffer): Promise<void> | void;
  /** The part is complete. */
  end(): Promise<void>;
  /** The form failed or was not used; what the sink stored is dropped. */
  discard(): Promise<void> | void;
}

export interface FormOptions<S extends PartSink> {
  /** Parts whose bytes go to a sink instead of memory; any other part is a text field. */
  fileFields: string[];
  /** Opens the sink of a file part; sees the text fields that came before it. */
  sink(head: FormPartHead, fields: ReadonlyMap<string, string>): S | Promise<S>;
  /** Largest body accepted (413 past it). */
  maxBytes: number;
  /** A test fault: the connection is cut once this many bytes were read. */
  dropAfterBytes?: number;
}

export interface Form<S extends PartSink> {
  fields: Map<string, string>;
  files: Map<string, { head: FormPartHead; sink: S }>;
  /** Drops what the sinks stored; for a form whose files were not taken. */
  discard(): Promise<void>;
}

/** The connection was cut on purpose (a test fault); nothing is answered. */
export class ConnectionCut extends Error {}

const MAX_HEADER_BYTES = 16 * 1024;
const MAX_FIELD_BYTES = 64 * 1024;

export function boundaryOf(contentType: string | undefined): string | null {
  if (!contentType || !/^multipart\/form-data/i.test(contentType.trim())) return null;
  const m = /;\s*boundary=(?:"([^"]{1,200})"|([^\s;]{1,200}))/i.exec(contentType);
  return m ? (m[1] ?? m[2]) : null;
}

function headerParam(value: string, name: string): string | null {
  const re = new RegExp(`;\\s*${name}="((?:[^"\\\\]|\\\\.)*)"|;\\s*${name}=([^;\\s]+)`, 'i');
  const m = re.exec(value);
  if (!m) return null;
  return m[1] !== undefined ? m[1].replace(/\\(.)/g, '$1') : m[2];
}

function partHead(text: string): FormPartHead | null {
  let name: string | null = null;
  let filename: string | null = null;
  let contentType: string | null = null;
  for (const line of text.split('\r\n')) {
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim().toLowerCase();
    const value = line.slice(colon + 1).trim();
    if (key === 'content-disposition') {
      name = headerParam(value, 'name');
      filename = headerParam(value, 'filename');
    } else if (key === 'content-type') contentType = value;
  }
  return name === null ? null : { name, filename, contentType };
}

const malformed = () => unprocessable('The multipart form is malformed.');

/**
 * Reads a multipart/form-data body (RFC 7578) as it arrives. Text fields are
 * kept in memory (a few KiB each); file parts stream into their sinks, so a
 * form of any size costs a bounded amount of memory. Both clients' forms are
 * accepted: text fields without a content type and a file field with one.
 * The first part of a name counts; later ones are skipped.
 */
export async function readForm<S extends PartSink>(req: IncomingMessage, contentType: string | undefined, opts: FormOptions<S>): Promise<Form<S>> {
  const boundary = boundaryOf(contentType);
  if (!boundary) throw unprocessable('The request must be a multipart form.');
  const declared = Number(req.headers['content-length'] ?? NaN);
  if (Number.isFinite(declared) && declared > opts.maxBytes) throw new HttpError(413, 'The request body is too large.');

  const fields = new Map<string, string>();
  const files = new Map<string, { head: FormPartHead; sink: S }>();
  const discard = async () => {
    for (const f of files.values()) await f.sink.discard();
  };
  const dash = Buffer.from(`--${boundary}`);
  // Inside a part, its end is the delimiter on a line of its own.
  const delimiter = Buffer.from(`\r\n--${boundary}`);

  type State = 'preamble' | 'after-delimiter' | 'headers' | 'body' | 'done';
  let state = 'preamble' as State;
  let pending: Buffer = Buffer.alloc(0);
  let field: { name: string; chunks: Buffer[]; size: number } | null = null;
  let sink: S | null = null;
  let skipping = false;
  let total = 0;

  const emit = async (bytes: Buffer) => {
    if (bytes.length === 0) return;
    if (sink) await sink.write(bytes);
    else if (field) {
      field.size += bytes.length;
      if (field.size > MAX_FIELD_BYTES) throw new HttpError(413, `The form field "${field.name}" is too large.`);
      field.chunks.push(bytes);
    }
  };
  const closePart = async () => {
    if (sink) await sink.end();
    else if (field) fields.set(field.name, Buffer.concat(field.chunks).toString('utf8'));
    sink = null;
    field = null;
    skipping = false;
  };
  const openPart = async (head: FormPartHead | null) => {
    if (!head || fields.has(head.name) || files.has(head.name)) {
      skipping = true;
      return;
    }
    if (opts.fileFields.includes(head.name)) {
      sink = await opts.sink(head, fields);
      files.set(head.name, { head, sink });
    } else field = { name: head.name, chunks: [], size: 0 };
  };

  // Takes what `pending` allows; false when more bytes are needed.
  const step = async (): Promise<boolean> => {
    switch (state) {
      case 'preamble': {
        const at = pending.indexOf(dash);
        if (at < 0) {
          if (pending.length > MAX_HEADER_BYTES) throw malformed();
          return false;
        }
        pending = pending.subarray(at + dash.length);
        state = 'after-delimiter';
        return true;
      }
      case 'after-delimiter': {
        if (pending.length < 2) return false;
        if (pending[0] === 0x2d && pending[1] === 0x2d) {
          state = 'done';
          return false;
        }
        if (pending[0] !== 0x0d || pending[1] !== 0x0a) throw malformed();
        pending = pending.subarray(2);
        state = 'headers';
        return true;
      }
      case 'headers': {
        const end = pending.indexOf('\r\n\r\n');
        if (end < 0) {
          if (pending.length > MAX_HEADER_BYTES) throw malformed();
          return false;
        }
        await openPart(partHead(pending.subarray(0, end).toString('utf8')));
        pending = pending.subarray(end + 4);
        state = 'body';
        return true;
      }
      case 'body': {
        const at = pending.indexOf(delimiter);
        if (at < 0) {
          // Keep what could be the start of a delimiter split across reads.
          const keep = Math.min(pending.length, delimiter.length - 1);
          const out = pending.subarray(0, pending.length - keep);
          pending = pending.subarray(pending.length - keep);
          if (!skipping) await emit(out);
          return false;
        }
        if (!skipping) await emit(pending.subarray(0, at));
        await closePart();
        pending = pending.subarray(at + delimiter.length);
        state = 'after-delimiter';
        return true;
      }
      case 'done':
        return false;
    }
  };

  try {
    for await (const chunk of req.iterator({ destroyOnReturn: false }) as AsyncIterable<Buffer>) {
      total += chunk.length;
      if (opts.dropAfterBytes !== undefined && total >= opts.dropAfterBytes) {
        req.socket.destroy();
        throw new ConnectionCut('the connection was cut');
      }
      if (total > opts.maxBytes) throw new HttpError(413, 'The request body is too large.');
      if (state === 'done') continue;
      if (state === 'body' && pending.length > 0 && pending.length < delimiter.length && chunk.length >= delimiter.length) {
        // The bytes held back from the last read are body bytes unless a
        // delimiter starts among them; only then are the two reads joined.
        const joint = Buffer.concat([pending, chunk.subarray(0, delimiter.length - 1)]);
        const at = joint.indexOf(delimiter);
        if (at < 0 || at >= pending.length) {
          if (!skipping) await emit(pending);
          pending = Buffer.alloc(0);
        }
      }
      pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
      while (await step());
    }
    if (state !== 'done') throw unprocessable('The multipart form is not terminated.');
    if (Number.isFinite(declared) && declared !== total) throw unprocessable('The request body is shorter than its Content-Length.');
  } catch (e) {
    await discard();
    if (!req.complete && req.destroyed && !(e instanceof ConnectionCut)) throw new ConnectionCut('the client went away');
    throw e;
  }
  return { fields, files, discard };
}
