// Value-buffer copy on write of a 1 KB value: a second holder takes a reference, then
// writes one byte, which copies the value into a private buffer; both are released.
// Beside it, the reference: mem_alloc + memcpy of the same 1 KB and one byte written.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "catalog/database.h"
#include "runtime/engine_heap.h"
#include "runtime/database_services.h"
#include "runtime/memory.h"
#include "bench_heaps.h"
#include "values/value_buffer.h"


namespace {
// No current database: buffers are sized by the heap's oversize limit.
class BenchDatabase final : public DatabaseServices {
 public:
  Database* current() override { return nullptr; }
};
struct BenchDatabaseInstaller {
  BenchDatabase database;
  BenchDatabaseInstaller() { db_set_services(&database); }
} g_bench_database;
}  // namespace

namespace {

constexpr uint32_t kSize = 1024;

void BM_ValueBufferCopyOnWrite1K(benchmark::State& state) {
  char data[kSize];
  for (uint32_t i = 0; i < kSize; ++i) data[i] = char(i * 7);
  ValueBufferCore* original = vbuf_new_from_bytes(data, kSize, nullptr);
  if (original == nullptr || original->length != kSize) state.SkipWithError("setup");
  for (auto _ : state) {
    ref_add(original);
    ValueBufferCore* mine = original;
    uint8_t* w = vbuf_writable_whole(&mine);
    w[0] = 'X';
    benchmark::DoNotOptimize(w);
    if (mine == original || original->data()[0] != data[0] ||
        std::memcmp(mine->data() + 1, data + 1, kSize - 1) != 0) {
      state.SkipWithError("copy on write did not copy");
    }
    ref_release(mine);
  }
  if (original->ref_count != 1) state.SkipWithError("reference count drifted");
  ref_release(original);
}
BENCHMARK(BM_ValueBufferCopyOnWrite1K);

void BM_ReferenceMallocMemcpy1K(benchmark::State& state) {
  char data[kSize];
  for (uint32_t i = 0; i < kSize; ++i) data[i] = char(i * 7);
  for (auto _ : state) {
    auto* copy = static_cast<char*>(mem_alloc(kSize + 1));
    std::memcpy(copy, data, kSize);
    copy[0] = 'X';
    benchmark::DoNotOptimize(copy);
    if (std::memcmp(copy + 1, data + 1, kSize - 1) != 0) state.SkipWithError("copy");
    mem_free(copy);
  }
}
BENCHMARK(BM_ReferenceMallocMemcpy1K);

}  // namespace

int main(int argc, char** argv) { return bench_main_in_task(argc, argv, 4096); }
