// The first bytes of text files, for their cards' pictures: read once per
// file content and window, shared by every card.
import { PICTURE_BYTES } from '../../lib/drive/textPicture'
import type { DriveFile } from '../../lib/drive/normalize'
import { previewPath } from '../../lib/preview/quickLook'
import { fetchPreviewBytes } from '../preview/previewMedia'

const read = new Map<string, Promise<string | null>>()

/** The start of the file's text, or null when it cannot be read. */
export function textStartOf(file: DriveFile): Promise<string | null> {
  const key = String(file.hash || file.id)
  let text = read.get(key)
  if (!text) {
    text = fetchPreviewBytes(file.preview_url || previewPath(file), undefined, `bytes=0-${PICTURE_BYTES - 1}`)
      .then(async (a) => (a.status >= 200 && a.status < 300 ? new TextDecoder('utf-8').decode(await a.blob.slice(0, PICTURE_BYTES).arrayBuffer()) : null))
      .catch(() => null)
    read.set(key, text)
  }
  return text
}
