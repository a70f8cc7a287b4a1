// A small file's whole upload in one call, made of the host's own pieces: its
// hash with status, its service requests and its byte step. A host that can
// make the call elsewhere (the program's core) answers the same shape; this
// one serves wherever the pieces are all there is (tests, the bare page), so
// that every step still goes through the requests faults are injected into.

import { changedError, readSlice, transportOf, withoutContentType, type ModeData } from './engine'
import { errorMessage } from './errors'
import type { HashedFileStatus, SmallUploadAnswer, SmallUploadRequest, StepOutcome, UploadHost } from './host'

async function step<T>(run: () => Promise<T>): Promise<StepOutcome<T>> {
  try {
    return { ok: true, value: await run() }
  } catch (error) {
    return { ok: false, error }
  }
}

/**
 * The direct answer the call follows itself: read in the engine's order (a
 * skip, a known content, an entry at once, then the mode), only the plain
 * "s3-direct" with an address. Anything else is the engine's to follow.
 */
export function followsDirect(data: unknown): data is ModeData & { url: string } {
  if (!data || typeof data !== 'object') return false
  const a = data as ModeData & { skipped?: unknown; entry?: unknown; id?: unknown; data?: { id?: unknown } }
  if (a.skipped || a.entry || a.id !== undefined || (a.data && a.data.id !== undefined)) return false
  return a.method === 's3-direct' && typeof a.url === 'string' && a.url !== ''
}

export function composedSendSmall(host: UploadHost): (request: SmallUploadRequest) => Promise<SmallUploadAnswer> {
  return async (request) => {
    const { signal } = request
    let file: HashedFileStatus
    try {
      if (!host.checksumWithStatus) throw new Error('This host cannot hash a file with its status')
      file = await host.checksumWithStatus(request.path)
    } catch (error) {
      return { file: { ok: false, error, changed: /changed while it was read/.test(errorMessage(error)) } }
    }
    const expected = request.expected
    if (expected && (expected.size !== file.size || (expected.mtime !== null && expected.mtime !== file.mtime))) {
      return { file: { ok: false, error: changedError(request.name), changed: true } }
    }
    const answer: SmallUploadAnswer = { file: { ok: true, value: file } }
    const init = await step(() =>
      host.serviceRequest<Record<string, unknown>>(host.paths.init, { method: 'POST', body: { ...request.initBody, checksum: file.hash }, signal }),
    )
    answer.init = init
    if (!init.ok || !followsDirect(init.value.data)) return answer
    const data = init.value.data
    const source = { localPath: request.path, size: file.size, name: request.name, lastModified: file.mtime ?? undefined }
    const transport = transportOf(host)
    answer.put = await step(async () => {
      const put = await transport.put({
        url: data.url,
        headers: withoutContentType(data.headers),
        source,
        start: 0,
        end: file.size,
        body: transport.readsSource(source) ? null : await readSlice(source, 0, file.size, request.contentType),
        contentType: request.contentType,
        expected: { size: file.size, mtime: file.mtime },
        signal,
      })
      // Invariant: a file is stored only as the content it had when it was hashed; bytes read
      // here rather than by a checked transport count as that content only if the file is still
      // at the hashed status once they went, and otherwise nothing is finalized.
      if (!put.checked) {
        const now = await host.statFile(request.path).catch(() => null)
        if (!now || now.size !== file.size || (now.mtime ?? 0) !== (file.mtime ?? 0)) throw changedError(request.name)
      }
      return { ...put, checked: true }
    })
    if (!answer.put.ok) return answer
    answer.finalize = await step(() =>
      host.serviceRequest<Record<string, unknown>>(host.paths.finalize, {
        method: 'POST',
        body: { upload_id: data.upload_id, ...request.finalizeBody },
        signal,
      }),
    )
    // As the core does it: the badge only once the drive holds the content, and the status read after it.
    const { badge } = request
    if (badge && answer.finalize.ok && host.badgeWithStatus) answer.badge = await step(() => host.badgeWithStatus!(request.path, badge))
    return answer
  }
}
