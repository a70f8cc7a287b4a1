// PDF documents drawn by pdf.js. The library, its worker and the data files
// it may ask for (character maps, the standard fonts) are the program's own
// files, loaded from the page's origin; nothing is evaluated from strings and
// no WebAssembly is compiled, so the page's policy needs no exception. This
// module is loaded only when quick look first shows a PDF.
import { getDocument, GlobalWorkerOptions, PDFWorker, TextLayer, type PDFDocumentProxy, type PDFPageProxy } from 'pdfjs-dist'
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url'

GlobalWorkerOptions.workerSrc = workerUrl
// One worker serves every document, started with this module so that it is
// ready by the time the first document's bytes are.
let worker: PDFWorker | null = null
function sharedWorker(): PDFWorker {
  if (!worker || worker.destroyed) worker = new PDFWorker()
  return worker
}
sharedWorker()

const byName = (files: Record<string, string>) => Object.fromEntries(Object.entries(files).map(([path, url]) => [path.slice(path.lastIndexOf('/') + 1), url]))
const DATA: Record<string, Record<string, string>> = {
  cMapUrl: byName(import.meta.glob('../../../../../node_modules/pdfjs-dist/cmaps/*.bcmap', { query: '?url', import: 'default', eager: true })),
  standardFontDataUrl: byName(
    import.meta.glob('../../../../../node_modules/pdfjs-dist/standard_fonts/*.{pfb,ttf}', { query: '?url', import: 'default', eager: true }),
  ),
}

/** Hands pdf.js the data files it asks for by name, from the program's own assets. */
class OwnDataFiles {
  async fetch({ kind, filename }: { kind: string; filename: string }): Promise<Uint8Array> {
    const url = DATA[kind]?.[filename]
    if (!url) throw new Error(`No ${kind} file named ${filename}`)
    const answer = await fetch(url)
    if (!answer.ok) throw new Error(`HTTP ${answer.status} for ${filename}`)
    return new Uint8Array(await answer.arrayBuffer())
  }
}

export interface PageSize {
  width: number
  height: number
}

export interface PdfDocument {
  readonly pageCount: number
  /** The size of a page in CSS pixels at scale 1. */
  pageSize(page: number): Promise<PageSize>
  /**
   * Draws a page at `scale` into the canvas (sharp on a screen of `pixelRatio`)
   * and lays its selectable text over it in `textLayer`.
   */
  drawPage(page: number, canvas: HTMLCanvasElement, textLayer: HTMLElement | null, scale: number, pixelRatio: number): Promise<void>
  close(): Promise<void>
}

export async function openPdf(bytes: Uint8Array): Promise<PdfDocument> {
  const task = getDocument({
    data: bytes,
    worker: sharedWorker(),
    isEvalSupported: false,
    useWorkerFetch: false,
    useWasm: false,
    enableXfa: false,
    BinaryDataFactory: OwnDataFiles,
    // pdf.js asks the factory above only when these are set; the names are not fetched.
    cMapUrl: 'own:/',
    cMapPacked: true,
    standardFontDataUrl: 'own:/',
  })
  const doc: PDFDocumentProxy = await task.promise
  const pages = new Map<number, Promise<PDFPageProxy>>()
  const page = (n: number) => {
    let p = pages.get(n)
    if (!p) pages.set(n, (p = doc.getPage(n)))
    return p
  }
  const drawing = new Map<HTMLCanvasElement, { cancel(): void }>()
  return {
    pageCount: doc.numPages,
    async pageSize(n) {
      const viewport = (await page(n)).getViewport({ scale: 1 })
      return { width: viewport.width, height: viewport.height }
    },
    async drawPage(n, canvas, textLayer, scale, pixelRatio) {
      drawing.get(canvas)?.cancel()
      const p = await page(n)
      const viewport = p.getViewport({ scale })
      const ratio = Math.max(1, pixelRatio)
      canvas.width = Math.floor(viewport.width * ratio)
      canvas.height = Math.floor(viewport.height * ratio)
      const task = p.render({ canvas, viewport, transform: ratio === 1 ? undefined : [ratio, 0, 0, ratio, 0, 0] })
      drawing.set(canvas, task)
      try {
        await task.promise
      } finally {
        if (drawing.get(canvas) === task) drawing.delete(canvas)
      }
      if (!textLayer) return
      textLayer.replaceChildren()
      textLayer.style.setProperty('--total-scale-factor', String(scale))
      await new TextLayer({ textContentSource: p.streamTextContent(), container: textLayer, viewport }).render()
    },
    async close() {
      for (const task of drawing.values()) task.cancel()
      drawing.clear()
      await task.destroy()
    },
  }
}
