// The peer's side of the benchmarks, on its native binding (the package's own
// JavaScript wrapper needs further packages and adds nothing measured here).
//   node parcel.js BINDING burst DIR    prints "ready", then a line per change
//   node parcel.js BINDING storm DIR    the same
//   node parcel.js BINDING subs DIR     subscribes DIR/r000..r199, prints "ready";
//                                       on a line of input unsubscribes them all
//                                       and prints "released"
//   node parcel.js BINDING idle DIR     the module loaded, nothing watched
//   node parcel.js BINDING snap DIR SNAPSHOT
const binding = require(process.argv[2]);
const mode = process.argv[3];
const dir = process.argv[4];

// Resolves at the next line of standard input.
function nextLine() {
  return new Promise((resolve) => {
    process.stdin.once('data', resolve);
  });
}

// Every change as a line, the kind and the path, as the other watchers print
// theirs; the driver tells them apart and ends the watch by closing standard
// input.
const KINDS = { create: 'c', update: 'm', delete: 'r' };
async function watch() {
  await binding.subscribe(dir, (err, events) => {
    if (err) throw err;
    process.stdout.write(events.map((e) => `${KINDS[e.type]} ${e.path}\n`).join(''));
  }, {});
  process.stdout.write('ready\n');
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

async function subs() {
  const roots = [];
  for (let r = 0; r < 200; ++r) roots.push(`${dir}/r${String(r).padStart(3, '0')}`);
  const heard = () => {};
  for (const root of roots) await binding.subscribe(root, heard, {});
  process.stdout.write('ready\n');
  await nextLine();
  for (const root of roots) await binding.unsubscribe(root, heard, {});
  process.stdout.write('released\n');
  await nextLine();
  process.exit(0);
}

async function idle() {
  process.stdout.write('ready\n');
  process.stdin.resume();
}

async function snap() {
  await binding.writeSnapshot(dir, process.argv[5], {});
  const events = await binding.getEventsSince(dir, process.argv[5], {});
  if (!Array.isArray(events)) throw new Error('no events');
}

const modes = { burst: watch, storm: watch, subs, idle, snap };
modes[mode]().catch((e) => {
  console.error(e);
  process.exit(1);
});
