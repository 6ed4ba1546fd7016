// The peer's side of the benchmarks, on its native binding (the package's own
// JavaScript wrapper needs further packages and adds nothing measured here).
//   node parcel.js BINDING burst DIR    prints "ready", then "done <monotonic ns>"
//   node parcel.js BINDING snap DIR SNAPSHOT
const binding = require(process.argv[2]);
const mode = process.argv[3];
const dir = process.argv[4];

function expected() {
  const want = new Map();
  for (let d = 0; d < 200; ++d) {
    const folder = `${dir}/d${String(d).padStart(3, '0')}`;
    for (let i = 0; i < 50; ++i) want.set(`${folder}/n${String(i).padStart(2, '0')}`, 'create');
    for (let i = 0; i < 25; ++i) want.set(`${folder}/m${String(i).padStart(2, '0')}`, 'update');
    for (let i = 0; i < 25; ++i) want.set(`${folder}/r${String(i).padStart(2, '0')}`, 'delete');
  }
  return want;
}

async function burst() {
  const want = expected();
  let left = want.size;
  await binding.subscribe(dir, (err, events) => {
    if (err) throw err;
    if (process.env.BENCH_DEBUG) console.error(`${events.length} events, ${left} left, e.g. ${JSON.stringify(events[0])}`);
    for (const e of events) {
      if (want.get(e.path) === e.type) {
        want.delete(e.path);
        if (--left === 0) {
          process.stdout.write(`done ${process.hrtime.bigint()}\n`);
          process.exit(0);
        }
      }
    }
  }, {});
  process.stdout.write('ready\n');
}

async function snap() {
  await binding.writeSnapshot(dir, process.argv[5], {});
  const events = await binding.getEventsSince(dir, process.argv[5], {});
  if (!Array.isArray(events)) throw new Error('no events');
}

(mode === 'burst' ? burst() : snap()).catch((e) => {
  console.error(e);
  process.exit(1);
});
