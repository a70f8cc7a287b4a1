import { deflateSync } from 'node:zlib';
import type { UserRow } from './accounts.ts';
import type { EntryRow } from './drive.ts';
import { unprocessable } from './http/router.ts';
import type { Service } from './service.ts';

// ---- tiny generated media (so previews and thumbnails have real bytes) ----

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf: Buffer): number {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Buffer): Buffer {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

/** A small gradient picture in PNG form; `seed` picks its colours. */
export function makePng(seed: number, width = 96, height = 64): Buffer {
  const hdr = Buffer.alloc(13);
  hdr.writeUInt32BE(width, 0);
  hdr.writeUInt32BE(height, 4);
  hdr[8] = 8;
  hdr[9] = 2; // truecolour
  const rows: Buffer[] = [];
  const [r0, g0, b0] = [(seed * 67) % 256, (seed * 131) % 256, (seed * 199) % 256];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = (r0 + x * 2) % 256;
      row[2 + x * 3] = (g0 + y * 3) % 256;
      row[3 + x * 3] = (b0 + x + y) % 256;
    }
    rows.push(row);
  }
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([sig, chunk('IHDR', hdr), chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

/** A one-page PDF with a line of text. */
export function makePdf(text: string): Buffer {
  const safe = text.replace(/[^\x20-\x7e]/g, '?').replace(/[()\\]/g, '\\$&');
  const stream = `BT /F1 18 Tf 72 720 Td (${safe}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets: number[] = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

/**
 * A report of `pages` pages, each with a coloured band bearing its title and
 * page number, paragraphs of text, a bar chart and a footer line: the kind
 * of document quick look is asked to show. Its streams are compressed, as
 * real documents' are.
 */
export function makeReportPdf(pages: number, title = 'Quarterly Report'): Buffer {
  if (!Number.isSafeInteger(pages) || pages < 1 || pages > 500) throw unprocessable('A generated PDF has 1 to 500 pages.');
  const safe = (t: string) => t.replace(/[^\x20-\x7e]/g, '?').replace(/[()\\]/g, '\\$&');
  const words = 'revenue grew in every region while costs held steady and the team shipped the desktop client on time'.split(' ');
  const objects: (string | Buffer)[] = [];
  const add = (o: string | Buffer) => objects.push(o) && objects.length;
  const catalog = add('');
  const tree = add('');
  const regular = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
  const bold = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>');
  const kids: number[] = [];
  for (let n = 1; n <= pages; n++) {
    const hue = [(n * 53) % 200, (n * 97) % 200, 120 + ((n * 31) % 120)].map((c) => (c / 255).toFixed(3)).join(' ');
    const ops = [`${hue} rg 0 712 612 80 re f`, `1 1 1 rg BT /F2 26 Tf 54 742 Td (${safe(title)}) Tj ET`, `BT /F1 14 Tf 470 742 Td (Page ${n} of ${pages}) Tj ET`, '0.12 0.12 0.14 rg'];
    for (let line = 0; line < 22; line++) {
      const text = Array.from({ length: 11 }, (_, i) => words[(n * 7 + line * 3 + i) % words.length]).join(' ');
      ops.push(`BT /F1 12 Tf 54 ${680 - line * 17} Td (${safe(text)}) Tj ET`);
    }
    for (let bar = 0; bar < 6; bar++) {
      const h = 40 + ((n * 13 + bar * 29) % 120);
      ops.push(`${((bar * 40) % 255) / 255} ${(0.3 + bar * 0.1).toFixed(2)} 0.55 rg ${70 + bar * 80} 90 56 ${h} re f`);
    }
    ops.push('0.5 0.5 0.55 RG 1 w 54 80 m 558 80 l S', `0.35 0.35 0.4 rg BT /F1 9 Tf 54 62 Td (${safe(title)} - generated for quick look) Tj ET`);
    const data = deflateSync(Buffer.from(ops.join('\n'), 'latin1'));
    const content = add(Buffer.concat([Buffer.from(`<< /Length ${data.length} /Filter /FlateDecode >>\nstream\n`, 'latin1'), data, Buffer.from('\nendstream', 'latin1')]));
    kids.push(add(`<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 612 792] /Contents ${content} 0 R /Resources << /Font << /F1 ${regular} 0 R /F2 ${bold} 0 R >> >> >>`));
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${tree} 0 R >>`;
  objects[tree - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${pages} >>`;
  const parts: Buffer[] = [Buffer.from('%PDF-1.4\n%\xe2\xe3\xcf\xd3\n', 'latin1')];
  let length = parts[0].length;
  const offsets: number[] = [];
  objects.forEach((o, i) => {
    offsets.push(length);
    const body = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n`, 'latin1'), typeof o === 'string' ? Buffer.from(o, 'latin1') : o, Buffer.from('\nendobj\n', 'latin1')]);
    parts.push(body);
    length += body.length;
  });
  let tail = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) tail += `${String(off).padStart(10, '0')} 00000 n \n`;
  tail += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${length}\n%%EOF\n`;
  parts.push(Buffer.from(tail, 'latin1'));
  return Buffer.concat(parts);
}

/** Half a second of a sine tone as WAV. */
export function makeWav(freq: number): Buffer {
  const rate = 8000;
  const n = rate / 2;
  const data = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) data.writeInt16LE(Math.round(Math.sin((2 * Math.PI * freq * i) / rate) * 8000), i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

// ---- seeds ----------------------------------------------------------------

/** A drive node of a seed: a folder (with `children`) or a file. */
export interface SeedNode {
  name: string;
  type?: 'folder' | 'file';
  children?: SeedNode[];
  /** Text content (written `repeat` times), or `base64` bytes, or `size` zero bytes. */
  content?: string;
  repeat?: number;
  base64?: string;
  size?: number;
  mime?: string;
  favorite?: boolean;
  trashed?: boolean;
  folder_type?: string;
  /** A folder of many generated files: `{count, prefix?, ext?}`. */
  generate?: { count: number; prefix?: string; ext?: string };
  /** A generated report PDF of this many pages (see makeReportPdf). */
  pdf?: { pages: number; title?: string };
  /** E-mail addresses of users this entry is shared with. */
  shared_with?: string[];
}

export interface SeedSpec {
  user?: { email: string; password?: string | null; first_name?: string; last_name?: string; is_admin?: boolean };
  entries?: SeedNode[];
}

export interface SeedResult {
  user: UserRow;
  /** Entry ids by their path ("Documents/Report.pdf"). */
  ids: Record<string, number>;
}

function nodeContent(node: SeedNode): Buffer {
  if (node.pdf !== undefined) return makeReportPdf(node.pdf.pages, node.pdf.title);
  if (node.base64 !== undefined) return Buffer.from(node.base64, 'base64');
  if (node.content !== undefined) {
    const once = Buffer.from(node.content, 'utf8');
    const times = node.repeat ?? 1;
    if (!Number.isSafeInteger(times) || times < 1 || once.length * times > 64 * 1024 * 1024) throw unprocessable('Seed file sizes must be 0 to 64 MiB.');
    return times === 1 ? once : Buffer.alloc(once.length * times, once);
  }
  if (node.size !== undefined) {
    if (!Number.isSafeInteger(node.size) || node.size < 0 || node.size > 64 * 1024 * 1024) throw unprocessable('Seed file sizes must be 0 to 64 MiB.');
    return Buffer.alloc(node.size);
  }
  return Buffer.alloc(0);
}

export async function applySeed(service: Service, spec: SeedSpec): Promise<SeedResult> {
  const { accounts, drive } = service;
  const u = spec.user ?? { email: `user${Date.now()}@korvantis.test`, password: 'password123' };
  if (typeof u.email !== 'string' || !u.email.includes('@')) throw unprocessable('A seed user needs an e-mail address.');
  const user =
    accounts.findByEmail(u.email) ??
    (await accounts.create({ email: u.email, password: u.password ?? null, first_name: u.first_name, last_name: u.last_name, is_admin: u.is_admin }));
  const ids: Record<string, number> = {};
  const trashed: number[] = [];
  const shares: { id: number; emails: string[] }[] = [];
  const walk = (nodes: SeedNode[], parent: EntryRow | null, prefix: string) => {
    for (const node of nodes) {
      const isFolder = node.type === 'folder' || node.children !== undefined || node.generate !== undefined;
      const row = isFolder
        ? drive.createFolder(user.id, node.name, parent?.id ?? null, node.folder_type ?? null)
        : drive.createFile(user.id, { name: node.name, parentId: parent?.id ?? null, content: nodeContent(node), mime: node.mime });
      const path = prefix + row.name;
      ids[path] = row.id;
      if (node.favorite) drive.setFavorite(user.id, row.id, true);
      if (node.trashed) trashed.push(row.id);
      if (node.shared_with?.length) shares.push({ id: row.id, emails: node.shared_with });
      if (node.generate) {
        const g = node.generate;
        if (!Number.isSafeInteger(g.count) || g.count < 0 || g.count > 100_000) throw unprocessable('Generated folders hold 0 to 100000 files.');
        drive.addGeneratedFiles(user.id, row.id, g.count, g.prefix ?? 'file-', g.ext ?? 'txt', Buffer.from('generated\n'));
      }
      if (node.children) walk(node.children, row, path + '/');
    }
  };
  walk(spec.entries ?? [], null, '');
  for (const s of shares) {
    for (const email of s.emails) {
      const other = accounts.findByEmail(email) ?? (await accounts.create({ email, password: null }));
      drive.share(s.id, other.id);
    }
  }
  if (trashed.length) drive.trash(user.id, trashed);
  return { user, ids };
}

const png = (seed: number) => makePng(seed).toString('base64');

/** The demo account: a small drive of folders, pictures, documents and a few hundred files. */
export async function seedDemo(service: Service): Promise<SeedResult | null> {
  const { email, password } = service.config.demo;
  if (service.accounts.findByEmail(email)) return null;
  const logs: SeedNode[] = Array.from({ length: 320 }, (_, i) => ({
    name: `build-${String(i + 1).padStart(4, '0')}.log`,
    content: `build ${i + 1}\nstatus: ${i % 7 === 0 ? 'failed' : 'ok'}\n`,
  }));
  const pictures = (from: number, n: number, stem: string): SeedNode[] =>
    Array.from({ length: n }, (_, i) => ({ name: `${stem}-${String(i + 1).padStart(2, '0')}.png`, base64: png(from + i) }));
  const friend = 'alex@korvantis.test';
  await service.accounts.create({ email, password, first_name: 'Demo', last_name: 'User' });
  // The friend's drive exists first so that its share shows under "Shared with me".
  await applySeed(service, {
    user: { email: friend, password: null, first_name: 'Alex', last_name: 'Rivera' },
    entries: [{ name: 'Team Photos', shared_with: [email], children: pictures(200, 6, 'team') }],
  });
  return applySeed(service, {
    user: { email, password, first_name: 'Demo', last_name: 'User' },
    entries: [
      { name: 'Welcome to Korvantis.txt', content: 'Welcome to Korvantis!\n\nThis drive is served by the local service.\n', favorite: true },
      { name: 'Menü – Café Sommer.pdf', base64: makePdf('Menu - Cafe Sommer').toString('base64') },
      {
        name: 'Documents',
        favorite: true,
        children: [
          { name: 'Annual Report 2024.pdf', base64: makePdf('Annual Report 2024').toString('base64'), favorite: true },
          { name: 'Budget.csv', content: 'month,amount\nJanuary,1200\nFebruary,980\nMarch,1430\n' },
          { name: 'Meeting notes.md', content: '# Meeting notes\n\n- Ship the desktop client\n- Review sync safety\n' },
          { name: 'Ideas.txt', content: 'A list of ideas.\n' },
          { name: 'Shared by me', shared_with: [friend], children: [{ name: 'Plan.md', content: '# Plan\n' }] },
          {
            name: 'Projects',
            children: [
              { name: 'Korvantis', children: [{ name: 'roadmap.json', content: '{"milestones":["alpha","beta","1.0"]}\n' }, { name: 'design.md', content: '# Design\n' }] },
              { name: 'Garden', children: [{ name: 'plants.csv', content: 'name,water\nbasil,daily\nrosemary,weekly\n' }] },
            ],
          },
        ],
      },
      { name: 'Pictures', children: [...pictures(1, 12, 'photo'), { name: 'Holidays 2024', children: pictures(40, 8, 'beach') }] },
      { name: 'Camera Uploads', folder_type: 'camera_uploads', children: pictures(80, 6, 'IMG') },
      { name: 'Music', children: [{ name: 'tone-a.wav', base64: makeWav(440).toString('base64') }, { name: 'tone-e.wav', base64: makeWav(660).toString('base64') }] },
      { name: 'Archive', children: [{ name: 'Build logs', children: logs }] },
      { name: 'Old draft.txt', content: 'An old draft.\n', trashed: true },
    ],
  });
}
