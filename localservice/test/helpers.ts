import { loadConfig, type ServiceConfig } from '../src/config.ts';
import { Service } from '../src/service.ts';
import { ApiClient } from '../src/testing/api-client.ts';
import { HarnessClient } from '../src/testing/harness-client.ts';

export interface TestService {
  service: Service;
  url: string;
  harness: HarnessClient;
  /** Signed client without a token. */
  api: ApiClient;
  /** Seeds a user with the given drive and returns a signed client holding its token. */
  user(entries?: Parameters<HarnessClient['seed']>[0]['entries'], email?: string): Promise<{ api: ApiClient; id: number; ids: Record<string, number>; token: string }>;
  close(): Promise<void>;
}

let counter = 0;

export async function startTestService(overrides: Partial<ServiceConfig> = {}): Promise<TestService> {
  const config = loadConfig({ port: 0, testMode: true, dataDir: null, ...overrides });
  const service = new Service(config);
  const url = await service.listen();
  const api = new ApiClient({ baseUrl: url, signingKey: config.signingKey });
  const harness = new HarnessClient(url);
  return {
    service,
    url,
    harness,
    api,
    async user(entries = [], email) {
      const r = await harness.seed({ user: { email: email ?? `u${++counter}-${Date.now()}@korvantis.test`, password: 'password123' }, entries });
      return { api: api.withToken(r.token), id: r.user.id, ids: r.ids, token: r.token! };
    },
    close: () => service.close(),
  };
}
