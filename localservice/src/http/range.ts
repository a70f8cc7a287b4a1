// Byte ranges of stored files, for the service's own downloads and object storage.

/**
 * The one byte range a `Range` header asks of a file of `size` bytes: the whole
 * file when it asks none (or a form we do not serve), null when it cannot be met.
 */
export function byteRange(header: unknown, size: number): { start: number; end: number; partial: boolean } | null {
  const range = /^bytes=(\d*)-(\d*)$/.exec(String(header ?? ''));
  if (!range || !(range[1] || range[2])) return { start: 0, end: size - 1, partial: false };
  let start: number;
  let end: number;
  if (range[1]) {
    start = Number(range[1]);
    end = range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
  } else {
    start = Math.max(0, size - Number(range[2]));
    end = size - 1;
  }
  if (start > end || start >= size) return null;
  return { start, end, partial: true };
}
