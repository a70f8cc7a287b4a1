// What sync holds back, and what it could not do: one value per path, kept
// until a pass no longer finds it, shown in the activity view, counted by the
// pill and the tray, and marked on the file. Nothing sync leaves undone is
// only a log line.

export type AttentionKind =
  /** Two names the drive takes for one (they differ only in case or in composed form). */
  | 'nameClash'
  /** A name the drive cannot hold, or a drive name that cannot be a local file name. */
  | 'nameRefused'
  /** A folder or file that could not be read. */
  | 'unreadable'
  /** A drive folder could not be created; what is inside it waits. */
  | 'folderNotCreated'
  /** A file on one side is a folder on the other. */
  | 'typeChange'
  /** A transfer failed for good, with its message. */
  | 'transferFailed'
  /** A local removal could not go to the user's trash, so nothing was removed. */
  | 'trashFailed'
  /** A whole folder pair or the sync folder was not synced, with a reason. */
  | 'passSkipped'
  /** The drive could not be listed completely; nothing was deleted. */
  | 'driveUnavailable'

/** Why a tree was skipped (`detail` of a `passSkipped` item). */
export type SkipReason = 'rootMissing' | 'listingIncomplete' | 'folderInaccessible' | 'remoteFolderMissing' | 'otherAccount' | 'stalled' | 'failed'

export interface AttentionItem {
  /** "root", or the folder pair's id. */
  tree: string
  /** The path inside the tree ("" for the tree itself). */
  path: string
  kind: AttentionKind
  /** A message (a transfer's error) or a reason word of the kind. */
  detail?: string
}

/** The catalogue key of an item's reason. */
export function attentionKey(item: AttentionItem): string {
  if (item.kind === 'passSkipped') return `sync_attention.skipped.${item.detail ?? 'failed'}`
  return `sync_attention.${item.kind}`
}

/** Kinds whose file carries the "conflict" badge: the file itself is not synced. */
export const BADGED_KINDS: ReadonlySet<AttentionKind> = new Set(['nameClash', 'nameRefused', 'typeChange', 'transferFailed', 'trashFailed'])

/**
 * The items of one tree, replaced as a whole by each pass of that tree: a
 * hold that a pass no longer finds is gone.
 */
export class AttentionBoard {
  private readonly byTree = new Map<string, AttentionItem[]>()

  set(tree: string, items: AttentionItem[]): void {
    if (items.length) this.byTree.set(tree, items)
    else this.byTree.delete(tree)
  }

  add(item: AttentionItem): void {
    const list = this.byTree.get(item.tree) ?? []
    if (!list.some((i) => i.path === item.path && i.kind === item.kind)) list.push(item)
    this.byTree.set(item.tree, list)
  }

  clear(tree?: string): void {
    if (tree === undefined) this.byTree.clear()
    else this.byTree.delete(tree)
  }

  /** Drops the items of trees that no longer exist. */
  keepTrees(trees: ReadonlySet<string>): void {
    for (const t of [...this.byTree.keys()]) if (!trees.has(t)) this.byTree.delete(t)
  }

  list(): AttentionItem[] {
    return [...this.byTree.values()].flat()
  }
}
