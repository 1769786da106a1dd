// Sets and clears faults of the running devstack through its control
// endpoint.
//   npm run fault -- <service> status <code> [--retry-after <s>] [--count <n>]
//   npm run fault -- <service> hang|drop|cut|down [--count <n>]
//   npm run fault -- clear [<service>]
//   npm run fault -- list

import { CONTROL_PORT } from './ports';

const base = `http://127.0.0.1:${CONTROL_PORT}`;

function option(args: string[], name: string): number | undefined {
  const i = args.indexOf(name);
  return i >= 0 && args[i + 1] !== undefined ? Number(args[i + 1]) : undefined;
}

async function main(argv: string[]): Promise<void> {
  const [first, second, third] = argv;
  let res: Response;
  if (!first || first === 'list') {
    res = await fetch(`${base}/faults`);
  } else if (first === 'clear') {
    res = await fetch(`${base}/faults${second ? `/${encodeURIComponent(second)}` : ''}`, {
      method: 'DELETE',
    });
  } else {
    res = await fetch(`${base}/faults`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        service: first,
        mode: second,
        status: second === 'status' ? Number(third) : undefined,
        retryAfter: option(argv, '--retry-after'),
        count: option(argv, '--count'),
      }),
    });
  }
  const text = await res.text();
  console.log(text);
  if (!res.ok) process.exit(1);
}

main(process.argv.slice(2)).catch((e: unknown) => {
  console.error(`fault: is the devstack running? ${String(e)}`);
  process.exit(1);
});
