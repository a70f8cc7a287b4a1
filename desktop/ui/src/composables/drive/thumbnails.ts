// The window's one thumbnail cache, wired to the service client.

import { api, apiOrigin, ENDPOINTS, isForeignUrl, withParams } from '../../api/client'
import { createThumbnailCache, type FetchAnswer, type ThumbnailCache } from '../../lib/drive/thumbnailCache'
import { showsHeicNatively } from '../../lib/preview/heicSupport'
import { decodeInWorker } from '../preview/useHeicDecoder'

const HEIC = /^image\/hei[cf]/i
const THUMBNAIL_QUALITY = 0.85

/** A HEIC picture, which the web view cannot draw, turned into a JPEG by the decoder quick look uses. */
async function drawable(answer: FetchAnswer): Promise<FetchAnswer> {
  if (!HEIC.test(answer.type) || (await showsHeicNatively())) return answer
  return { type: 'image/jpeg', blob: await decodeInWorker(await answer.blob.arrayBuffer(), THUMBNAIL_QUALITY) }
}

async function viaClient(url: string, params?: Record<string, string>): Promise<FetchAnswer> {
  const response = await api.get(url, { params, responseType: 'blob' })
  const blob = response.data as Blob
  const header = response.headers?.['content-type']
  return drawable({ type: String(header ?? blob.type ?? ''), blob })
}

function sameOrigin(url: string, origin: string): boolean {
  try {
    return !!origin && new URL(url).origin === new URL(origin).origin
  } catch {
    return false
  }
}

let cache: ThumbnailCache | null = null

export function thumbnailCache(): ThumbnailCache {
  cache ??= createThumbnailCache({
    fetchPreviewPath: (hash, thumbnail) =>
      viaClient(withParams(ENDPOINTS.DRIVE.PREVIEW, { id: hash }), thumbnail ? { thumbnail: 'true' } : undefined),
    // The bearer and signature go only to the service's own origin; any other
    // host named in a listing gets a plain request.
    async fetchUrl(url) {
      if (sameOrigin(url, apiOrigin())) return viaClient(url)
      const response = await fetch(url, { credentials: 'omit' })
      if (!response.ok) throw new Error(`HTTP ${response.status}`)
      const blob = await response.blob()
      return drawable({ type: response.headers.get('content-type') ?? blob.type, blob })
    },
    isForeignUrl,
  })
  return cache
}

/** Tests start from an empty cache. */
export function resetThumbnailCacheForTests(next: ThumbnailCache | null = null): void {
  cache = next
}
