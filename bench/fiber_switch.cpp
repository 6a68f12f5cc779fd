// A fiber's yield and resume round trip beside a bare Boost.Context switch there and back.
#include <boost/context/detail/fcontext.hpp>

#include "bench_support.h"
#include "platform/fiber.h"

namespace {

namespace ctx = boost::context::detail;

void BM_FiberYieldRoundTrip(benchmark::State& state) {
  bench::start_package(static_cast<uint32_t>(state.range(0)));
  struct Arg {
    benchmark::State* state;
    uint64_t yields;
  } arg{&state, 0};
  bench::run_on_fiber(
      [](void* a) {
        auto* p = static_cast<Arg*>(a);
        ThreadRecord* self = thr_current();
        for (auto _ : *p->state) {
          thr_yield();
          ++p->yields;
        }
        if (thr_current() != self) p->state->SkipWithError("lost its record");
      },
      &arg);
  if (arg.yields != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong count");
}
// The package starts once per process: every run uses the first run's worker count.
BENCHMARK(BM_FiberYieldRoundTrip)->Arg(4)->UseRealTime();

void bounce(ctx::transfer_t t) {
  for (;;) t = ctx::jump_fcontext(t.fctx, t.data);
}

void BM_BareContextSwitchRoundTrip(benchmark::State& state) {
  PlatFiberStack stack;
  if (!plat_fiber_stack_alloc(&stack, 64 * 1024)) {
    state.SkipWithError("no stack");
    return;
  }
  ctx::fcontext_t other =
      ctx::make_fcontext(static_cast<char*>(stack.bottom) + stack.size, stack.size, bounce);
  uint64_t trips = 0;
  for (auto _ : state) {
    ctx::transfer_t t = ctx::jump_fcontext(other, &trips);
    other = t.fctx;
    ++trips;
  }
  if (trips != static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong count");
  // The bouncing context is left suspended; its stack is released with the process.
}
BENCHMARK(BM_BareContextSwitchRoundTrip)->UseRealTime();

}  // namespace
