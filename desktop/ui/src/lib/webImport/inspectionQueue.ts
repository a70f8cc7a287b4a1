// Inspections run a few at a time; the rest wait first in, first out. A link
// removed while it waits is skipped when its turn comes.

export class InspectionQueue {
  private waiting: string[] = []
  private running = 0

  constructor(
    private readonly run: (id: string) => Promise<void>,
    private readonly stillWanted: (id: string) => boolean,
    private readonly limit = 3,
  ) {}

  get active(): number {
    return this.running
  }

  get queued(): number {
    return this.waiting.length
  }

  add(id: string): void {
    this.waiting.push(id)
    this.pump()
  }

  /** Forgets what waits; running inspections finish and update nothing that is gone. */
  clear(): void {
    this.waiting = []
  }

  private pump(): void {
    while (this.running < this.limit && this.waiting.length > 0) {
      const id = this.waiting.shift()!
      if (!this.stillWanted(id)) continue
      this.running++
      void this.run(id)
        .catch(() => undefined)
        .finally(() => {
          this.running--
          this.pump()
        })
    }
  }
}
