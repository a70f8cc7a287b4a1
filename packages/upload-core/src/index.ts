export { uploadFile, SMALL_UPLOAD_MAX, uploadIdentity, folderPart, contentTypeOf, applyResumeRecord, buildModeData, readSlice, changedError, type SliceBody } from './engine'
export type { UploadSource, LocalPathSource, UploadRequest, UploadResult, UploadState, UploadStatus, CollisionBehavior, DriveEntryLike, ModeData } from './engine'
export {
  HttpError,
  HttpNetworkError,
  RequestCancelledError,
  TRANSFER_CANCELLED,
  isCancellation,
  errorMessage,
  serverMessage,
  toTransferError,
} from './errors'
export { contentTypeFor, OCTET_STREAM } from './contentTypes'
export { setUploadHost, uploadHost } from './host'
export { composedSendSmall, followsDirect } from './small'
export type { UploadHost, ServiceAnswer, TransferAnswer, ServiceRequestOptions, TransferRequestOptions, LocalFileStatus, ByteTransport, PutRequest, PutAnswer, StepOutcome, SmallUploadRequest, SmallUploadAnswer, HashedFileStatus, BadgedFileStatus } from './host'
export {
  ensureResumeStore,
  readResumeRecord,
  writeResumeRecord,
  deleteResumeRecord,
  flushResumeWrites,
  resumeBackend,
  resetResumeStoreForTests,
  RESUME_DB,
  RESUME_LIFETIME_MS,
  LOCAL_KEYS,
} from './resumeStore'
export type { MultipartResumeRecord, ChunkedResumeRecord, CompletedPart, ResumeKind } from './resumeStore'
export { tuningProfile, trackProgress, platformSignals } from './tuning'
export type { TuningProfile, PlatformSignals, ProgressTarget } from './tuning'
export { filesFromDrop, limiter } from './drop'
