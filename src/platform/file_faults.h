// Fault-injection seam of the platform file layer, for tests: make a chosen write or sync
// fail, and simulate a crash by dropping every write not yet made durable by a data sync.
// Costs one relaxed atomic load per file operation while nothing is armed.
//
// Thread-safety: every routine may be called from any thread; the armed state has one lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class FileFaultOp : uint8_t { WRITE, SYNC, READ };

// Arms a failure: after `skip` further matching operations succeed, the next one fails with
// `error` (e.g. EIO, ENOSPC) without touching the file. fd -1 matches every descriptor.
// A failed write writes nothing; a failed sync loses nothing by itself; a failed read reads
// nothing.
void test_file_fail_op(FileFaultOp op, int error, uint32_t skip = 0, int fd = -1);
// Number of armed failures that have fired since the last reset or disarm.
uint32_t test_file_faults_fired();

// While on, every write keeps the bytes it overwrites until the file's next successful data
// sync; test_file_drop_unsynced puts them back (and the old size), as a crash would.
void test_file_track_unsynced(bool on);
// Undoes every write not yet synced, newest first; answers the number of writes undone.
uint32_t test_file_drop_unsynced();
// A crash as a disk may leave it: each write not yet synced is kept or lost on its own, and
// a kept write of more than one 512-byte sector may be torn (only its sectors before a
// 512-byte boundary of the file reach the disk), chosen by `seed`. Later kept writes stay
// over earlier lost ones. Answers the number of writes lost or torn.
uint32_t test_file_crash(uint64_t seed);
// The power goes off for the whole process (for a process that ends right after its crash,
// whose other threads still run): waits until no write, resize, sync, rename or unlink is
// under way, and from then on every one waits for ever before it touches a file, so that
// nothing reaches the files after the crash that test_file_crash then makes. For good:
// nothing turns the power on again.
void test_file_power_off();

// While on, the file layer records each write, data sync, full sync, directory sync, rename
// and unlink, in order, as a line "<operation> <path>" ("rename <old> <new>", "write <path>
// @<offset>+<length>"; descriptors are named by their paths). test_file_trace_take answers the lines and empties the trace.
void test_file_trace(bool on);
std::vector<std::string> test_file_trace_take();
// Every read (of `fd`, or of every descriptor with -1) first waits `microseconds`, as a
// slow disk would; 0 ends it. The disarm below leaves it; the reset ends it.
void test_file_read_latency(uint32_t microseconds, int fd = -1);

// Runs `hook(fd, context)` before each data or full sync of `fd` (-1: every descriptor), on
// the syncing thread and outside the seam's lock, as a disk slow to sync would: a test
// holds a sync there until what it waits for has happened, so that counts taken after do
// not depend on how the machine schedules the threads. nullptr removes it. The caller keeps
// `context` alive until every sync that may be in the hook has returned.
using FileHoldHook = void (*)(int fd, void* context);
void test_file_hold_syncs(FileHoldHook hook, void* context, int fd = -1);
// The same before each read of `fd` (-1: every descriptor), after the read latency, told
// the read's offset and length. The disarm below leaves both hooks; the reset removes them.
using FileReadHook = void (*)(int fd, uint64_t offset, uint64_t length, void* context);
void test_file_hold_reads(FileReadHook hook, void* context, int fd = -1);

// Disarms the armed failures (and zeroes their fired count) only: writes not yet synced stay tracked for a later crash (a
// crash test stops the database at a failed sync, then crashes with what was left unsynced).
void test_file_disarm();
// Disarms everything and forgets tracked writes.
void test_file_faults_reset();
