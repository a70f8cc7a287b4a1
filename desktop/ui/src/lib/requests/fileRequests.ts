// File requests: public upload links into a folder. Which requests are open,
// how the list is filtered and summed, and what the dialog sends.

export interface FileRequest {
  id: number | string
  slug: string
  name: string
  description?: string | null
  drive_entry_id: number | string
  folder_name?: string | null
  status: 'active' | 'inactive' | string
  expires_at?: string | null
  is_password_protected?: boolean
  require_uploader_info?: boolean
  subfolder_per_upload?: boolean
  max_uploads?: number | null
  max_file_size?: number | null
  upload_count?: number
  total_uploaded_bytes?: number
}

export type RequestTab = 'all' | 'active' | 'closed'
export type RequestState = 'active' | 'expired' | 'closed'

const MIB = 1_048_576

/** The public upload address of a request. */
export function requestPublicUrl(origin: string, slug: string): string {
  return `${origin.replace(/\/+$/, '')}/request/${encodeURIComponent(slug)}`
}

export function isExpired(r: FileRequest, now: number): boolean {
  if (!r.expires_at) return false
  const at = Date.parse(r.expires_at)
  return Number.isFinite(at) && at <= now
}

export function isOpen(r: FileRequest, now: number): boolean {
  return r.status === 'active' && !isExpired(r, now)
}

export function requestState(r: FileRequest, now: number): RequestState {
  if (r.status !== 'active') return 'closed'
  return isExpired(r, now) ? 'expired' : 'active'
}

export function requestStats(list: readonly FileRequest[], now: number) {
  return {
    total: list.length,
    open: list.filter((r) => isOpen(r, now)).length,
    files: list.reduce((sum, r) => sum + (Number(r.upload_count) || 0), 0),
    bytes: list.reduce((sum, r) => sum + (Number(r.total_uploaded_bytes) || 0), 0),
  }
}

/** The rows a tab and a search show: the search looks at name, instructions and folder name, ignoring case. */
export function filterRequests(list: readonly FileRequest[], tab: RequestTab, search: string, now: number): FileRequest[] {
  const needle = search.trim().toLowerCase()
  return list.filter((r) => {
    if (needle && ![r.name, r.description, r.folder_name].some((v) => typeof v === 'string' && v.toLowerCase().includes(needle))) return false
    if (tab === 'active') return isOpen(r, now)
    if (tab === 'closed') return !isOpen(r, now)
    return true
  })
}

/** An answer's row replaces the row with its id, or comes first. */
export function putRequest(list: readonly FileRequest[], row: FileRequest): FileRequest[] {
  const at = list.findIndex((r) => String(r.id) === String(row.id))
  if (at < 0) return [row, ...list]
  const next = [...list]
  next[at] = row
  return next
}

const pad = (n: number) => String(n).padStart(2, '0')

/** An instant as the value of a local date-and-time field ("2026-03-10T09:30"). */
export function toLocalInput(iso: string | null | undefined): string {
  if (!iso) return ''
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return ''
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`
}

/** A local date-and-time field's value as an ISO 8601 UTC text; null when it is not one. */
export function fromLocalInput(value: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(value)
  if (!m) return null
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]))
  return Number.isNaN(d.getTime()) ? null : d.toISOString()
}

/**
 * The deadline a ticked switch starts with: a week from now. The date-and-time
 * field draws today in grey while it is empty, which reads as a chosen
 * deadline; a real value is what the user then sees and sends.
 */
export function defaultDeadline(now = Date.now()): string {
  return toLocalInput(new Date(now + 7 * 24 * 3_600_000).toISOString())
}

export interface RequestForm {
  mode: 'existing' | 'new'
  destination: number | string | null
  newFolderName: string
  newFolderParent: number | string | null
  title: string
  description: string
  passwordOn: boolean
  password: string
  deadlineOn: boolean
  deadline: string
  identity: boolean
  uploadLimitOn: boolean
  uploadLimit: number
  sizeLimitOn: boolean
  sizeLimitMiB: number
  /** The edited request's size limit in bytes, sent back as it was. */
  sizeLimitBytes: number | null
  subfolders: boolean
}

export function formForEdit(r: FileRequest): RequestForm {
  const size = typeof r.max_file_size === 'number' && r.max_file_size > 0 ? r.max_file_size : null
  return {
    mode: 'existing',
    destination: r.drive_entry_id,
    newFolderName: '',
    newFolderParent: null,
    title: r.name ?? '',
    description: r.description ?? '',
    passwordOn: !!r.is_password_protected,
    password: '',
    deadlineOn: !!r.expires_at,
    deadline: toLocalInput(r.expires_at),
    identity: !!r.require_uploader_info,
    uploadLimitOn: r.max_uploads !== null && r.max_uploads !== undefined,
    uploadLimit: typeof r.max_uploads === 'number' ? r.max_uploads : 10,
    sizeLimitOn: size !== null,
    sizeLimitMiB: size !== null ? Math.round(size / MIB) : 50,
    sizeLimitBytes: size,
    subfolders: !!r.subfolder_per_upload,
  }
}

export function formForCreate(preselected: { id: number | string; name: string } | null, firstRootFolder: { id: number | string } | null, suffix: string): RequestForm {
  return {
    mode: 'existing',
    destination: preselected?.id ?? firstRootFolder?.id ?? null,
    newFolderName: '',
    newFolderParent: null,
    title: preselected ? `${preselected.name}${suffix}` : '',
    description: '',
    passwordOn: false,
    password: '',
    deadlineOn: false,
    deadline: '',
    identity: false,
    uploadLimitOn: false,
    uploadLimit: 10,
    sizeLimitOn: false,
    sizeLimitMiB: 50,
    sizeLimitBytes: null,
    subfolders: false,
  }
}

export type FormError = 'new_folder' | 'destination' | 'name' | 'deadline'

/** The first thing wrong with the form, in the order the user is told. */
export function formError(form: RequestForm, editing: boolean): FormError | null {
  if (!editing) {
    if (form.mode === 'new' && !form.newFolderName.trim()) return 'new_folder'
    if (form.mode === 'existing' && (form.destination === null || form.destination === '')) return 'destination'
  }
  if (!requestName(form)) return 'name'
  // A ticked deadline whose date or time is left incomplete would otherwise
  // make a request that never expires.
  if (form.deadlineOn && !fromLocalInput(form.deadline)) return 'deadline'
  return null
}

function requestName(form: RequestForm): string {
  return form.title.trim() || (form.mode === 'new' ? form.newFolderName.trim() : '')
}

type WireId = (id: number | string) => number | string

/** The body of a create or an edit. Limits the dialog cannot change are sent back unchanged. */
export function requestBody(form: RequestForm, editing: boolean, wireId: WireId): Record<string, unknown> {
  const description = form.description.trim()
  const body: Record<string, unknown> = {
    name: requestName(form),
    description: description || null,
    require_uploader_info: form.identity,
    subfolder_per_upload: form.subfolders,
  }
  if (!editing) {
    if (form.mode === 'new') {
      body.new_folder_name = form.newFolderName.trim()
      if (form.newFolderParent !== null && form.newFolderParent !== '') body.parent_folder_id = wireId(form.newFolderParent)
    } else if (form.destination !== null) body.folder_id = wireId(form.destination)
  }
  if (form.passwordOn && form.password) body.password = form.password
  else if (!form.passwordOn && editing) body.clear_password = true
  const deadline = form.deadlineOn ? fromLocalInput(form.deadline) : null
  if (deadline) body.expires_at = deadline
  else if (!form.deadlineOn && editing) body.clear_expires_at = true
  if (form.uploadLimitOn && form.uploadLimit > 0) body.max_uploads = Math.floor(form.uploadLimit)
  else if (!form.uploadLimitOn && editing) body.clear_max_uploads = true
  if (form.sizeLimitOn && (form.sizeLimitBytes ?? 0) > 0) body.max_file_size = form.sizeLimitBytes
  else if (form.sizeLimitOn && form.sizeLimitMiB > 0) body.max_file_size = form.sizeLimitMiB * MIB
  else if (!form.sizeLimitOn && editing) body.clear_max_file_size = true
  return body
}

/** The request of an answer: `data`, else the answer itself. */
export function requestOf(body: unknown): FileRequest | null {
  const b = body as { data?: unknown } | null
  const r = b && typeof b === 'object' && b.data && typeof b.data === 'object' && !Array.isArray(b.data) ? b.data : b
  return r && typeof r === 'object' && 'id' in r ? (r as FileRequest) : null
}

export function requestsOf(body: unknown): FileRequest[] | null {
  const b = body as { data?: unknown } | null
  const list = Array.isArray(b?.data) ? b!.data : Array.isArray(body) ? body : null
  return list ? (list as unknown[]).filter((r): r is FileRequest => !!r && typeof r === 'object') : null
}
