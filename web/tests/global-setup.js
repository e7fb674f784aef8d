// Before any test: bundle the page as the build does, check the agent exists, and make the large
// generated store once, so no test pays for it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { agentBinary, PAGE, REPO, storeFile } from './agent.js';

export default async function globalSetup() {
  execFileSync(process.execPath, [path.join(REPO, 'web', 'build.mjs'), '--out', PAGE], { stdio: 'inherit' });
  if (!fs.existsSync(agentBinary())) {
    throw new Error(`no agent at ${agentBinary()}: build it first or set KORVANE_AGENT_BIN`);
  }
  storeFile(10000);
}
