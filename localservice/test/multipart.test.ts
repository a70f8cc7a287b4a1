import type { IncomingMessage } from 'node:http';
import { Readable } from 'node:stream';
import { describe, expect, it } from 'vitest';
import { type PartSink, readForm } from '../src/http/multipart.ts';

const B = 'XYZ123';

/** A request whose body arrives in reads of `size` bytes. */
function request(body: Buffer, size: number): IncomingMessage {
  const reads: Buffer[] = [];
  for (let i = 0; i < body.length; i += size) reads.push(body.subarray(i, i + size));
  const stream = Readable.from(reads);
  return Object.assign(stream, { headers: { 'content-length': String(body.length) }, socket: { destroy() {} }, complete: true }) as unknown as IncomingMessage;
}

class Collect implements PartSink {
  chunks: Buffer[] = [];
  ended = false;
  discarded = false;
  write(c: Buffer) {
    this.chunks.push(Buffer.from(c));
  }
  async end() {
    this.ended = true;
  }
  discard() {
    this.discarded = true;
  }
  get bytes() {
    return Buffer.concat(this.chunks);
  }
}

const part = (head: string, data: Buffer | string) => Buffer.concat([Buffer.from(`--${B}\r\n${head}\r\n\r\n`), Buffer.from(data), Buffer.from('\r\n')]);

// File bytes that look like the start of a delimiter, a delimiter without its
// line break, and line breaks right before the real one.
const fileBytes = Buffer.concat([Buffer.from(`a\r\n--XYZ12Q\r\n-${B}--${B}\r\n\r\r\n`), Buffer.from([0, 255, 13, 10])]);
const form = Buffer.concat([
  Buffer.from('preamble\r\n'),
  part('Content-Disposition: form-data; name="a"', '1'),
  part('Content-Disposition: form-data; name="f"; filename="x.bin"\r\nContent-Type: application/octet-stream', fileBytes),
  part('Content-Disposition: form-data; name="a"', 'second a is ignored'),
  part('Content-Type: text/plain', 'a part without a name'),
  part('Content-Disposition: form-data; name="b"', 'two\r\nlines'),
  Buffer.from(`--${B}--\r\nepilogue`),
]);

const read = (body: Buffer, size: number, maxBytes = 1 << 20) => {
  const sinks: Collect[] = [];
  const seen: string[][] = [];
  const done = readForm(request(body, size), `multipart/form-data; boundary=${B}`, {
    fileFields: ['f'],
    maxBytes,
    sink: (head, fields) => {
      seen.push([head.name, head.filename ?? '', head.contentType ?? '', [...fields.keys()].join(',')]);
      const s = new Collect();
      sinks.push(s);
      return s;
    },
  });
  return { done, sinks, seen };
};

describe('reading a form as it arrives', () => {
  it.each([1, 2, 3, 5, 7, 8, 9, 10, 11, 64, form.length])('splits fields and the file exactly with reads of %i bytes', async (size) => {
    const { done, sinks, seen } = read(form, size);
    const f = await done;
    expect(Object.fromEntries(f.fields)).toEqual({ a: '1', b: 'two\r\nlines' });
    expect(seen).toEqual([['f', 'x.bin', 'application/octet-stream', 'a']]);
    expect(sinks[0].bytes.equals(fileBytes)).toBe(true);
    expect(sinks[0].ended).toBe(true);
  });

  it.each([
    ['an unterminated form', form.subarray(0, form.length - 20), 1 << 20, 422],
    ['a body past the limit', form, 100, 413],
    ['a part whose head never ends', Buffer.from(`--${B}\r\n${'x'.repeat(40_000)}`), 1 << 20, 422],
    ['no delimiter at all', Buffer.from('x'.repeat(40_000)), 1 << 20, 422],
  ])('refuses %s and drops the file it began', async (_name, body, maxBytes, status) => {
    const { done, sinks } = read(body, 16, maxBytes);
    await expect(done).rejects.toMatchObject({ status });
    for (const s of sinks) expect(s.discarded).toBe(true);
  });

  it('refuses a text field too large to hold in memory', async () => {
    const body = Buffer.concat([part('Content-Disposition: form-data; name="a"', 'x'.repeat(70_000)), Buffer.from(`--${B}--\r\n`)]);
    await expect(read(body, 4096).done).rejects.toMatchObject({ status: 413 });
  });
});
