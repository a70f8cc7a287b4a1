import type en from './locales/en'

// The shape of a catalogue: the English tree with every text widened to
// string, so a translation that drops, adds or renames a key fails to compile.
type Widen<T> = { [K in keyof T]: T[K] extends string ? string : Widen<T[K]> }

export type MessageSchema = Widen<typeof en>
