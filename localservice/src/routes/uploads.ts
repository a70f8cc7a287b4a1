import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { FileWriter } from '../file-writer.ts';
import { applyFault } from '../http/faults.ts';
import type { Form, PartSink } from '../http/multipart.ts';
import { json, type RequestContext, type Router, unprocessable } from '../http/router.ts';
import { IncomingFile } from '../incoming.ts';
import type { Service } from '../service.ts';
import type { PieceReceive } from '../uploads.ts';

const P = '/api/client/v1/drive/upload';
/** Room for the form's own bytes around a chunk or a file. */
const FORM_OVERHEAD = 64 * 1024;
const LARGE_BODY = 256 * 1024 * 1024;

export default function uploadRoutes(router: Router, service: Service): void {
  const { uploads } = service;
  const uid = (ctx: RequestContext) => ctx.session!.user.id;

  router.post(`${P}/init`, (ctx) => uploads.init(uid(ctx), ctx.json()));
  router.post(`${P}/status`, (ctx) => uploads.status(uid(ctx), ctx.json().upload_id));
  router.post(`${P}/part`, (ctx) => {
    const body = ctx.json();
    return uploads.partUrl(uid(ctx), body.upload_id, body.part_number);
  });
  router.post(`${P}/abort`, (ctx) => uploads.abort(uid(ctx), ctx.json().upload_id));
  router.delete(`${P}/abort`, (ctx) => uploads.abort(uid(ctx), ctx.json().upload_id));
  router.post(`${P}/finalize`, (ctx) => uploads.finalize(uid(ctx), ctx.json()));

  router.post(
    `${P}/chunk`,
    async (ctx) => {
      const stop = () => ctx.req.destroy();
      // The clients name the upload and the index before the chunk, so its
      // bytes go straight to their place; a form in another order has its
      // chunk wait in a file of its own first.
      let waiting: string | null = null;
      const form: Form<PieceReceive | WaitingChunk> = await ctx.form<PieceReceive | WaitingChunk>({
        fileFields: ['chunk'],
        sink: (_head, fields) => {
          if (fields.has('upload_id') && fields.has('index')) return uploads.openChunk(uid(ctx), fields.get('upload_id'), fields.get('index'), stop);
          waiting ??= mkdtempSync(join(service.dataDir, 'uploads', 'form-'));
          return new WaitingChunk(join(waiting, 'chunk'));
        },
      });
      let piece: PieceReceive | null = null;
      try {
        const part = form.files.get('chunk');
        if (!part) throw unprocessable('The chunk field is required.', { chunk: ['The chunk field is required.'] });
        const index = form.fields.get('index');
        piece = part.sink instanceof WaitingChunk ? await uploads.placeChunk(uid(ctx), form.fields.get('upload_id'), index, part.sink.path, stop) : part.sink;
        if (service.config.testMode) {
          const n = Number(index);
          const rule = service.harness.takeFault(ctx.method, ctx.rawPath, { chunk_index: Number.isSafeInteger(n) ? n : -1 });
          if (rule?.chunk_index !== undefined && (await applyFault(rule, service.faultContext(ctx.req, ctx.res)))) {
            await piece.discard();
            return { kind: 'handled' };
          }
        }
        await piece.commit();
        return { upload_id: form.fields.get('upload_id'), index: Number(index), size: piece.expected, received: true };
      } catch (e) {
        await piece?.discard();
        throw e;
      } finally {
        await form.discard();
        if (waiting) rmSync(waiting, { recursive: true, force: true });
      }
    },
    { maxBody: LARGE_BODY, body: 'stream' },
  );

  router.post(
    P,
    async (ctx) => {
      const form = await ctx.form({ fileFields: ['file'], sink: () => new IncomingFile(service.objects, service.hasher) });
      try {
        const file = form.files.get('file');
        if (!file) throw unprocessable('The file field is required.', { file: ['The file field is required.'] });
        const answer = await uploads.single(uid(ctx), {
          name: form.fields.get('name') ?? file.head.filename,
          file: file.sink,
          mime: file.head.contentType,
          parentId: form.fields.get('parent_id'),
          relativePath: form.fields.get('relative_path'),
          behavior: form.fields.get('behavior'),
          vault: form.fields.get('is_vault'),
        });
        return answer.skipped ? answer : json(answer, 201);
      } finally {
        await form.discard();
      }
    },
    { maxBody: 50 * 1024 * 1024 + FORM_OVERHEAD, body: 'stream' },
  );
}

/** A chunk that arrived before its form named the upload: kept in a file until it can be placed. */
class WaitingChunk implements PartSink {
  private writer: FileWriter;

  constructor(readonly path: string) {
    this.writer = new FileWriter(path, { flags: 'wx' });
  }

  write(chunk: Buffer): Promise<void> | void {
    return this.writer.write(chunk);
  }

  async end(): Promise<void> {
    await this.writer.ready();
    await this.writer.end();
  }

  discard(): Promise<void> {
    return this.writer.abort();
  }
}
