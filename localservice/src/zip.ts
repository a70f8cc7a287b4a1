import { createReadStream } from 'node:fs';
import type { Writable } from 'node:stream';

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

export function crc32Update(crc: number, buf: Buffer): number {
  let c = crc ^ 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export interface ZipItem {
  /** Path inside the archive, "/"-separated; folders end with "/". */
  name: string;
  /** File on disk, or null for a folder entry. */
  file: string | null;
  modified: Date;
}

/** Largest archive this writer makes: the classic format's 32-bit sizes and offsets. */
export const ZIP_LIMIT = 0xffffffff;

function dosTime(d: Date): { time: number; date: number } {
  const year = Math.max(1980, d.getFullYear());
  return {
    time: (d.getHours() << 11) | (d.getMinutes() << 5) | Math.floor(d.getSeconds() / 2),
    date: ((year - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
  };
}

function write(out: Writable, buf: Buffer): Promise<void> {
  if (out.write(buf)) return Promise.resolve();
  return new Promise((ok, fail) => {
    const onClose = () => fail(new Error('the connection closed'));
    out.once('close', onClose);
    out.once('drain', () => {
      out.off('close', onClose);
      ok();
    });
  });
}

/**
 * Writes a ZIP archive (stored entries, UTF-8 names) to a stream as it
 * reads the files, so an archive of any number of files needs no more
 * memory than one read buffer. Sizes and CRC follow each entry in a data
 * descriptor, since they are only known once the file has been read.
 */
export async function writeZip(out: Writable, items: ZipItem[]): Promise<void> {
  const central: Buffer[] = [];
  let offset = 0;
  for (const item of items) {
    const name = Buffer.from(item.name, 'utf8');
    const { time, date } = dosTime(item.modified);
    const isDir = item.file === null;
    const flags = 0x0800 | (isDir ? 0 : 0x0008);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(flags, 6);
    local.writeUInt16LE(0, 8); // stored
    local.writeUInt16LE(time, 10);
    local.writeUInt16LE(date, 12);
    local.writeUInt16LE(name.length, 26);
    const headerOffset = offset;
    await write(out, Buffer.concat([local, name]));
    offset += 30 + name.length;
    let crc = 0;
    let size = 0;
    if (!isDir) {
      for await (const chunk of createReadStream(item.file!)) {
        const buf = chunk as Buffer;
        crc = crc32Update(crc, buf);
        size += buf.length;
        await write(out, buf);
      }
      offset += size;
      const desc = Buffer.alloc(16);
      desc.writeUInt32LE(0x08074b50, 0);
      desc.writeUInt32LE(crc, 4);
      desc.writeUInt32LE(size, 8);
      desc.writeUInt32LE(size, 12);
      await write(out, desc);
      offset += 16;
    }
    if (offset > ZIP_LIMIT) throw new Error('the archive is too large');
    const c = Buffer.alloc(46);
    c.writeUInt32LE(0x02014b50, 0);
    c.writeUInt16LE(0x0314, 4); // made by: Unix, 2.0
    c.writeUInt16LE(20, 6);
    c.writeUInt16LE(flags, 8);
    c.writeUInt16LE(0, 10);
    c.writeUInt16LE(time, 12);
    c.writeUInt16LE(date, 14);
    c.writeUInt32LE(crc, 16);
    c.writeUInt32LE(size, 20);
    c.writeUInt32LE(size, 24);
    c.writeUInt16LE(name.length, 28);
    c.writeUInt32LE((isDir ? (0o40755 << 16) | 0x10 : 0o100644 << 16) >>> 0, 38);
    c.writeUInt32LE(headerOffset, 42);
    central.push(c, name);
  }
  const dir = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(items.length, 8);
  end.writeUInt16LE(items.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  await write(out, Buffer.concat([dir, end]));
}
