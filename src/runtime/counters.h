// Activity counters of the engine, kept per database, per connection and server-wide, in
// one number space:
//   database    0 to 75   the Database's array, index n
//   connection 36 to 90   the Connection's array, index n - 36
//   server     83 to 115  g_server_counters, index n - 83
// so 36 to 75 exist per connection and per database, 83 to 90 per connection and
// server-wide. Counters are 32-bit and wrap modulo 2^32.
//
// Thread-safety: many tasks update the same database and server counters at once, so every
// update is a relaxed atomic addition (a plain read-modify-write would lose counts); reads
// are relaxed atomic loads and may see a value that is being updated. Striped server
// counters (ctr_add_server_striped) add per thread and are summed by ctr_get_server.
// ctr_publish_server_block must run before other threads use the counters.
#pragma once

#include <cstddef>
#include <cstdint>

struct Database;
struct Connection;

constexpr int DB_COUNTER_FIRST = 0, DB_COUNTER_LAST = 75;
constexpr int CONN_COUNTER_FIRST = 36, CONN_COUNTER_LAST = 90;
constexpr int SERVER_COUNTER_FIRST = 83, SERVER_COUNTER_LAST = 115;
constexpr int DB_COUNTER_COUNT = DB_COUNTER_LAST - DB_COUNTER_FIRST + 1;              // 76
constexpr int CONN_COUNTER_COUNT = CONN_COUNTER_LAST - CONN_COUNTER_FIRST + 1;        // 55
constexpr int SERVER_COUNTER_COUNT = SERVER_COUNTER_LAST - SERVER_COUNTER_FIRST + 1;  // 33

// Counters the heaps add to (server-wide).
// The page cache's (per connection and database): fix hits and requests, pages read,
// page-check results 2 and 3, pages read by kind, pages written; per server: fix hits and
// requests, clean pages taken from the use ring.
constexpr int CTR_CACHE_HITS = 36;
constexpr int CTR_CACHE_REQUESTS = 37;
constexpr int CTR_PAGE_READS = 38;
constexpr int CTR_PAGE_CHECK_RESULT_2 = 39;
constexpr int CTR_PAGE_CHECK_RESULT_3 = 40;
constexpr int CTR_ROW_PAGES_READ = 42;
constexpr int CTR_INDEX_PAGES_WIDE_READ = 43;  // index pages with 5-byte child entries
constexpr int CTR_INDEX_PAGES_READ = 44;
constexpr int CTR_PAGE_WRITES = 45;
// Pages of the temporary file the row layer holds (per connection and database).
constexpr int CTR_TEMPORARY_PAGES = 70;
// Pages of page chains held for a connection (per connection and database), given back head
// first through the provider's free-chain-head slot.
constexpr int CTR_CHAIN_PAGES = 52;
constexpr int CTR_SERVER_CACHE_HITS = 102;
constexpr int CTR_SERVER_CACHE_REQUESTS = 103;
constexpr int CTR_CLEAN_PAGES_TAKEN = 110;
constexpr int CTR_PAGEABLE_HEAP_PAGES = 105;
constexpr int CTR_SHARED_HEAP_PAGES_ADDED = 107;
constexpr int CTR_SHARED_HEAP_BYTES = 108;
// Page reads completed by the database files, and the page cache's sizes in KB (current,
// minimum, maximum, largest current so far) and its large-memory mappings (server-wide; set,
// not added, by cache/cache_sizing.cpp except 104 and 115).
constexpr int CTR_FILE_PAGE_READS = 104;
constexpr int CTR_CACHE_CURRENT_KB = 111;
constexpr int CTR_CACHE_MINIMUM_KB = 112;
constexpr int CTR_CACHE_MAXIMUM_KB = 113;
constexpr int CTR_CACHE_PEAK_KB = 114;
constexpr int CTR_CACHE_REMAPS = 115;
// The communication layer's (server-wide; 83 to 90 also per connection).
constexpr int CTR_COMM_PACKETS_RECEIVED = 83;       // packets as they came off the wire
constexpr int CTR_COMM_PACKETS_DELIVERED = 84;      // packets handed to readers (after inflation)
constexpr int CTR_COMM_BYTES_RECEIVED = 85;
constexpr int CTR_COMM_BYTES_DELIVERED = 86;
constexpr int CTR_COMM_PACKETS_SENT = 87;
constexpr int CTR_COMM_PACKETS_FLUSHED = 88;        // packets flushed by writers (before compression)
constexpr int CTR_COMM_BYTES_SENT = 89;
constexpr int CTR_COMM_BYTES_FLUSHED = 90;
constexpr int CTR_COMM_MULTI_PACKET_REPLIES = 91;   // messages sent in more than one packet
constexpr int CTR_COMM_MULTI_PACKET_REQUESTS = 92;  // messages received in more than one packet
constexpr int CTR_COMM_WRITES_BLOCKED = 93;
constexpr int CTR_COMM_WRITES_FAILED = 94;
constexpr int CTR_COMM_FREE_PACKET_BUFFERS = 95;    // free buffers with memory on shared pools
constexpr int CTR_COMM_PACKET_BUFFERS = 96;         // packet buffers with memory in existence

// The server counter block: SERVER_COUNTER_COUNT words, counter n at index n - 83. Points to
// process memory, or to the shared-memory block once published.
extern uint32_t* g_server_counters;

// Adds delta to counter n of the connection and of the database (each when given and when
// n is in its range).
void ctr_add(Database* db, Connection* connection, int n, uint32_t delta);
void ctr_add_connection(Connection* connection, int n, uint32_t delta);
// Adds to the connection's counter n (when given) and to server counter n.
void ctr_add_connection_server(Connection* connection, int n, uint32_t delta);
// Adds to server counter n.
void ctr_add_server(int n, uint32_t delta);
// The same for counters that many tasks add to all the time: the addition goes to the
// calling thread's stripe, which reaches the block in batches (the shared-memory block lags
// by a few hundred counts per stripe; ctr_get_server sees every addition).
void ctr_add_server_striped(int n, uint32_t delta);
// Adds 1 to striped server counters a and b (a page fix that hits: requests and hits),
// finding the thread's stripe once.
void ctr_add_server_striped_pair(int a, int b);

bool ctr_get_server(int n, uint32_t* out);
bool ctr_get_database(Database* db, int n, uint32_t* out);
bool ctr_get_connection(Connection* connection, int n, uint32_t* out);

// Places the server counter block in the POSIX shared-memory object `name` (starting with
// '/') so that a performance monitor of the same user can read it: created with mode 0600,
// or reused when it exists, is owned by this user and open to nobody else (anything else is
// refused). The current values are carried over. Returns false (errno set) on failure.
bool ctr_publish_server_block(const char* name);
// Returns the counters to process memory and unmaps the block (the name stays).
void ctr_unpublish_server_block();
// The hash operators' and the work-table fallbacks' (per connection and database): hash
// partitions created, rows written to partitions, probe rows the join's bit filter
// rejected, and fallbacks to a keyed work table (or the index join).
constexpr int CTR_HASH_PARTITIONS = 62;
constexpr int CTR_HASH_PARTITION_ROWS = 63;
constexpr int CTR_HASH_FILTER_REJECTS = 64;
constexpr int CTR_WORK_TABLE_FALLBACKS = 71;
