import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, createWriteStream, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const HASH = /^[0-9a-f]{64}$/;

/**
 * File contents, addressed by their SHA-256. Paths are built from the
 * validated hash only, never from anything a client names, so no request can
 * reach outside the objects folder.
 */
export class ObjectStore {
  constructor(private root: string) {
    mkdirSync(root, { recursive: true, mode: 0o700 });
  }

  static isHash(h: string): boolean {
    return HASH.test(h);
  }

  pathOf(hash: string): string {
    if (!HASH.test(hash)) throw new Error('invalid object hash');
    return join(this.root, hash.slice(0, 2), hash);
  }

  put(content: Buffer): string {
    const hash = createHash('sha256').update(content).digest('hex');
    const target = this.pathOf(hash);
    if (!existsSync(target)) {
      mkdirSync(join(this.root, hash.slice(0, 2)), { recursive: true, mode: 0o700 });
      const tmp = `${target}.${process.pid}.tmp`;
      writeFileSync(tmp, content, { mode: 0o600 });
      renameSync(tmp, target);
    }
    return hash;
  }

  /**
   * Stores the concatenation of files (the pieces of an upload) without
   * holding them in memory; returns the content's hash and size.
   */
  async putFiles(files: string[]): Promise<{ hash: string; size: number }> {
    const tmp = this.incomingPath();
    const out = createWriteStream(tmp, { mode: 0o600 });
    const sha = createHash('sha256');
    let size = 0;
    try {
      for (const f of files) {
        for await (const chunk of createReadStream(f)) {
          const buf = chunk as Buffer;
          sha.update(buf);
          size += buf.length;
          if (!out.write(buf)) await new Promise<void>((r) => out.once('drain', () => r()));
        }
      }
      await new Promise<void>((ok, fail) => {
        out.on('error', fail);
        out.end(() => ok());
      });
    } catch (e) {
      out.destroy();
      rmSync(tmp, { force: true });
      throw e;
    }
    const hash = sha.digest('hex');
    const target = this.pathOf(hash);
    if (existsSync(target)) rmSync(tmp, { force: true });
    else {
      mkdirSync(join(this.root, hash.slice(0, 2)), { recursive: true, mode: 0o700 });
      renameSync(tmp, target);
    }
    return { hash, size };
  }

  /**
   * Takes a file whose SHA-256 is known into the store by renaming it, so
   * that received bytes are never copied. The file must be on the store's
   * file system (the data directory).
   */
  adopt(file: string, hash: string): void {
    const target = this.pathOf(hash);
    // Stored content is never missing nor different: a rename replaces the
    // name in one step, and content stored already has the same bytes (its
    // name is their hash), so taking the file over it needs no check first.
    try {
      renameSync(file, target);
    } catch (e) {
      // The first content of its two-digit folder makes the folder; asking for it every time cost a system call per upload.
      if ((e as { code?: string }).code !== 'ENOENT' || !existsSync(file)) throw e;
      mkdirSync(join(this.root, hash.slice(0, 2)), { recursive: true, mode: 0o700 });
      renameSync(file, target);
    }
  }

  /** A private name in the store's folder for a file still being received. */
  incomingPath(): string {
    return join(this.root, `incoming-${process.pid}-${randomBytes(8).toString('hex')}.tmp`);
  }

  has(hash: string): boolean {
    return HASH.test(hash) && existsSync(this.pathOf(hash));
  }

  read(hash: string): Buffer | null {
    if (!this.has(hash)) return null;
    return readFileSync(this.pathOf(hash));
  }

  remove(hash: string): void {
    if (HASH.test(hash)) rmSync(this.pathOf(hash), { force: true });
  }

  clear(): void {
    rmSync(this.root, { recursive: true, force: true });
    mkdirSync(this.root, { recursive: true, mode: 0o700 });
  }
}
