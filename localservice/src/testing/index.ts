export { ApiClient, type ApiResponse } from './api-client.ts';
export { HarnessClient, type FaultSpec, type SeedRequest, type SeedResponse, type SeedNode } from './harness-client.ts';
export { spawnLocalService, type SpawnedService } from './spawn.ts';
export { uploadBytes, uploadSingle, chunkForm, postForm, rawPut, sha256, type UploadOptions, type UploadOutcome } from './upload-client.ts';
