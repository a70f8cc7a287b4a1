import { applyFault } from '../http/faults.ts';
import { formText, parseMultipart } from '../http/multipart.ts';
import { json, type RequestContext, type Router, unprocessable } from '../http/router.ts';
import type { Service } from '../service.ts';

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
      const form = parseMultipart(ctx.body, ctx.req.headers['content-type']);
      const chunk = form.get('chunk');
      if (!chunk) throw unprocessable('The chunk field is required.', { chunk: ['The chunk field is required.'] });
      const index = formText(form, 'index');
      if (service.config.testMode) {
        const n = Number(index);
        const rule = service.harness.takeFault(ctx.method, ctx.rawPath, { chunk_index: Number.isSafeInteger(n) ? n : -1 });
        if (rule?.chunk_index !== undefined && (await applyFault(rule, service.faultContext(ctx.req, ctx.res)))) return { kind: 'handled' };
      }
      return uploads.receiveChunk(uid(ctx), formText(form, 'upload_id'), index, chunk.data);
    },
    { maxBody: LARGE_BODY },
  );

  router.post(
    P,
    (ctx) => {
      const form = parseMultipart(ctx.body, ctx.req.headers['content-type']);
      const file = form.get('file');
      if (!file) throw unprocessable('The file field is required.', { file: ['The file field is required.'] });
      const answer = uploads.single(uid(ctx), {
        name: formText(form, 'name') ?? file.filename,
        data: file.data,
        mime: file.contentType,
        parentId: formText(form, 'parent_id'),
        relativePath: formText(form, 'relative_path'),
        behavior: formText(form, 'behavior'),
        vault: formText(form, 'is_vault'),
      });
      return answer.skipped ? answer : json(answer, 201);
    },
    { maxBody: 50 * 1024 * 1024 + FORM_OVERHEAD },
  );
}

