/* libvigilet: watches directory trees and hands the host coalesced change
 * records, snapshots of a tree's state and replays of what changed since one.
 *
 * Conventions. Text arguments are UTF-8 bytes and a byte count, not
 * NUL-terminated; a count of 0 is the empty text and the pointer is then not
 * read. Results are int32_t: 0 or a byte count on success, -1 on failure with
 * the calling thread's last error text set (watch_error). No internal fault
 * crosses into the host: one is reported as "a panic was contained at the
 * vigilet boundary". Every export may be called from any thread at any time.
 *
 * Flow. watch_open once; poll the descriptor of watch_wake for reading; queue
 * requests (subscribe, unsubscribe, since, snapshot), each of which runs on a
 * short-lived worker thread of the library and reports its outcome as records
 * (all watches of the process share one inotify instance and one thread);
 * after each readiness read the bytes found on the descriptor and call
 * watch_take until it returns 0. The library itself never reads the pipe.
 *
 * Paths. A root is an absolute directory path used byte for byte (no link is
 * resolved, nothing is canonicalised; one trailing '/' is tolerated). Excludes
 * are paths relative to the root, separated by NUL bytes (empty pieces are
 * skipped); each covers the subtree it names, by whole components. Record
 * paths are relative to the root, '/' between components, "" for the root.
 *
 * Replay. Snapshots record the tree in a per-user journal store under
 * $XDG_STATE_HOME/vigilet (else ~/.local/state/vigilet); since compares that
 * record with the tree now. It reports the difference between the two states,
 * in path order, not the history between them: a path created and removed
 * again in between is not reported. A since root outside the recorded root
 * gives an undetermined replay. The store's records are bounded by size and
 * age: a record is used when its snapshot writes it and when a since replays
 * it; records unused for 30 days go, and beyond 512 MiB of records in all the
 * least recently used go first. A since whose record went is undetermined.
 */
#ifndef VIGILET_H
#define VIGILET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record kinds (the kind byte of a record). */
enum {
  WATCH_APPEARED = 1,     /* flag 1: a directory; extra: span (live) or empty (replay) */
  WATCH_MODIFIED = 2,     /* extra as WATCH_APPEARED */
  WATCH_REMOVED = 3,      /* extra as WATCH_APPEARED */
  WATCH_RESCAN = 4,       /* events under path were lost ("" : the whole root), so read it again: also for a
                             directory past the inotify watch limit, again once it gets its watch, and for a
                             directory that took the place of another under the same path; extra: reason text */
  WATCH_ENDED = 5,        /* the root is gone; no further records of this watch; extra: reason */
  WATCH_SUBSCRIBED = 6,
  WATCH_FAILED = 7,       /* extra: the failure message */
  WATCH_UNSUBSCRIBED = 8, /* no record of the watch follows it */
  WATCH_SNAPSHOTTED = 9,
  WATCH_REPLAYED = 10     /* flag 1: the complete changes since the snapshot precede it; 0: rescan */
};

/* A record, all integers little-endian, records back to back:
 *   u32 id, u8 kind, u8 flag, u32 P, P bytes of path, u32 E, E bytes of extra.
 * A record is WATCH_RECORD_HEAD + P + E bytes. The fixed parts as structs: */
#pragma pack(push, 1)
struct watch_record_head {
  uint32_t id;          /* the watch or request id */
  uint8_t kind;
  uint8_t flag;
  uint32_t path_length; /* followed by the path, then a uint32_t extra length and the extra */
};
/* The 16-byte extra of a live change record: wall-clock milliseconds since the
 * Unix epoch of the first and the last event gathered into its batch. */
struct watch_span {
  uint64_t first_ms;
  uint64_t last_ms;
};
#pragma pack(pop)
#define WATCH_RECORD_HEAD 14
#ifdef __cplusplus
static_assert(sizeof(struct watch_record_head) == 10, "record head layout");
static_assert(sizeof(struct watch_span) == 16, "span layout");
#else
_Static_assert(sizeof(struct watch_record_head) == 10, "record head layout");
_Static_assert(sizeof(struct watch_span) == 16, "span layout");
#endif

/* The calling thread's last error text: never NULL, "" on a thread that never
 * failed, owned by the library and unchanged until that thread's next failing
 * call (successful calls leave it). NUL bytes of a message read as '?'. */
const char* watch_error(void);

/* A new engine. Engines are never freed; each has its own wake pipe and
 * watches. NULL on failure: "the vigilet could not open its wake channel: ...". */
void* watch_open(void);

/* The blocking, close-on-exec read end of the engine's wake pipe, the same
 * number on every call. At most one byte is outstanding per drain cycle. */
int32_t watch_wake(void* handle);

/* Starts watching root under id (a u32 of the host's choosing), the whole tree
 * when recursive is non-zero, else the root's direct entries only. A running
 * watch of the same id is replaced (its changes not yet taken are dropped).
 * Outcome: a Subscribed or a Failed record; then change, Rescan and Ended
 * records carry the id. Change records may precede the Subscribed record. */
int32_t watch_subscribe(void* handle, uint32_t id, const uint8_t* root, size_t root_length, int32_t recursive,
                        const uint8_t* excludes, size_t excludes_length);

/* Stops the watch of id, dropping its changes not yet taken. Outcome: an
 * Unsubscribed record, also for an id that had no watch. */
int32_t watch_unsubscribe(void* handle, uint32_t id);

/* Replays what changed below root since the snapshot file at snapshot_path was
 * written. Outcome: change records (no span) followed by Replayed with flag 1;
 * Replayed with flag 0 when it cannot be told (rescan); or a Failed record
 * ("<root> cannot be read: ...", "<root> is not a directory"). */
int32_t watch_since(void* handle, uint32_t id, const uint8_t* root, size_t root_length, const uint8_t* excludes,
                    size_t excludes_length, const uint8_t* snapshot_path, size_t snapshot_path_length);

/* Records the tree below root in the journal store and writes the snapshot
 * file at snapshot_path (created or truncated, mode 0666 before the umask).
 * Outcome: a Snapshotted or a Failed record. */
int32_t watch_snapshot(void* handle, uint32_t id, const uint8_t* root, size_t root_length, const uint8_t* excludes,
                       size_t excludes_length, const uint8_t* snapshot_path, size_t snapshot_path_length);

/* Copies whole records into buffer (capacity writable bytes, at most
 * 2147483647) and returns their byte count: 0 when nothing is waiting or the
 * next record does not fit (it stays first and a later take with room gets it). */
int32_t watch_take(void* handle, uint8_t* buffer, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
