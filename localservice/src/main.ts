import { fstatSync } from 'node:fs';
import { loadConfig, type ServiceConfig } from './config.ts';
import { seedDemo } from './seed.ts';
import { Service } from './service.ts';

const USAGE = `usage: node localservice [--port N] [--host ADDR] [--data DIR] [--test] [--seed demo]`;

export function parseArgs(argv: string[]): Partial<ServiceConfig> {
  const out: Partial<ServiceConfig> = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const [flag, inline] = a.includes('=') ? [a.slice(0, a.indexOf('=')), a.slice(a.indexOf('=') + 1)] : [a, undefined];
    const value = () => {
      const v = inline ?? argv[++i];
      if (v === undefined) throw new Error(`${flag} needs a value`);
      return v;
    };
    switch (flag) {
      case '--port': {
        const p = Number(value());
        if (!Number.isInteger(p) || p < 0 || p > 65535) throw new Error('--port must be 0 to 65535');
        out.port = p;
        break;
      }
      case '--host':
        out.host = value();
        break;
      case '--data':
        out.dataDir = value();
        break;
      case '--test':
        out.testMode = true;
        break;
      case '--seed': {
        const s = value();
        if (s !== 'demo') throw new Error(`unknown seed "${s}" (known: demo)`);
        out.seed = s;
        break;
      }
      case '--help':
      case '-h':
        process.stdout.write(USAGE + '\n');
        process.exit(0);
      default:
        throw new Error(`unknown option ${a}`);
    }
  }
  return out;
}

async function main(): Promise<void> {
  let config: ServiceConfig;
  try {
    config = loadConfig(parseArgs(process.argv.slice(2)));
  } catch (e) {
    process.stderr.write(`${(e as Error).message}\n${USAGE}\n`);
    process.exit(2);
  }
  const service = new Service(config);
  const seeded = config.seed === 'demo' ? await seedDemo(service) : null;
  const url = await service.listen();
  // The first line is the contract with the scripts and suites that start the service.
  process.stdout.write(`${url}\n`);
  process.stdout.write(`Storage: ${service.storage.baseUrl()}\n`);
  if (config.seed === 'demo') {
    process.stdout.write(`Demo account: ${config.demo.email} / ${config.demo.password}${seeded ? ' (created)' : ''}\n`);
  }
  process.stdout.write(`Data: ${service.dataDir}${config.testMode ? ' (test mode)' : ''}\n`);

  let stopping = false;
  const stop = async (code = 0) => {
    if (stopping) return;
    stopping = true;
    await service.close().catch(() => {});
    process.exit(code);
  };
  process.on('SIGTERM', () => void stop());
  process.on('SIGINT', () => void stop());
  // A parent holding our stdin as a pipe ends us by closing it, even when it dies without signalling.
  let stdinIsPipe = false;
  try {
    const st = fstatSync(0);
    stdinIsPipe = st.isFIFO() || st.isSocket();
  } catch {
    stdinIsPipe = false;
  }
  if (stdinIsPipe) {
    process.stdin.on('data', () => {});
    process.stdin.on('end', () => void stop());
    process.stdin.on('error', () => void stop());
  }
}

await main();
