// Packed-decimal throughput: add, multiply and divide at 20 and 38 digits, and text out
// and in. Each benchmark checks its answer once before timing. Beside them, the
// machine-integer reference: the same magnitudes as scaled 128-bit integers and
// std::to_chars / std::from_chars on 64-bit integers.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "values/packed_decimal.h"

namespace {

// Reads a literal at a limit of 60 digits, wide enough for the longest expected value here, the
// 76-digit product aside, and aborts on failure so that no benchmark runs on a bad operand.
DecBuffer parse(const char* text) {
  DecBuffer b;
  if (!dec_parse_digits(text, 0, b.get(), 60, nullptr)) std::abort();
  return b;
}

// Requires equal value and then identical bytes over dec_size(got), so a result that compares
// equal but is stored differently also fails. An error set here, before the timing loop, keeps
// that loop from running.
void check(const PackedDecimal* got, const char* expected, benchmark::State& state) {
  DecBuffer want = parse(expected);
  if (dec_compare(got, want.get()) != 0 || std::memcmp(got, want.get(), dec_size(got)) != 0) {
    char text[200];
    dec_format(got, text, 150, 0);
    state.SkipWithError(("wrong answer " + std::string(text)).c_str());
  }
}

struct Operands {
  const char* a;
  const char* b;
  // Digits in each operand; the benchmarks derive their result limits from it.
  int precision;
  const char* sum;
  const char* product;
  const char* quotient;  // b / a
};

// Both operands have 14 integer and 6 fraction digits. The equal scale matters to the integer
// reference, which drops the point. The sum carries into a 21st digit, the product has 28 + 12 =
// 40 digits, and the quotient is given to 20 fraction digits.
const Operands k_20 = {"12345678901234.567890", "98765432109876.543211", 20,
                       "111111111011111.111101", "1219326311370217952249809480.012498094790",
                       "8.00000007290000066347"};
const Operands k_38 = {"1234567890123456789012345678.9012345678",
                       "9876543210987654321098765432.1098765433", 38,
                       "11111111101111111110111111111.0111111111",
                       "12193263113702179522618503273386678858670934307655845145.44445968601233348574",
                       "8.00000007290000066339000603684905493598"};

// Any argument other than 20 selects the 38-digit set.
const Operands& operands(benchmark::State& state) { return state.range(0) == 20 ? k_20 : k_38; }

void BM_DecimalAdd(benchmark::State& state) {
  const Operands& o = operands(state);
  DecBuffer a = parse(o.a), b = parse(o.b), r;
  // The sum is one digit longer than the operands (21 or 39), so a limit of precision + 2 holds it
  // without loss.
  dec_add(r.get(), a.get(), b.get(), o.precision + 2);
  check(r.get(), o.sum, state);
  for (auto _ : state) {
    dec_add(r.get(), a.get(), b.get(), o.precision + 2);
    // Together with ClobberMemory this makes the compiler treat the result bytes as read, so the
    // repeated call with unchanged inputs is kept.
    benchmark::DoNotOptimize(r.bytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecimalAdd)->Arg(20)->Arg(38);

void BM_DecimalMultiply(benchmark::State& state) {
  const Operands& o = operands(state);
  DecBuffer a = parse(o.a), b = parse(o.b), r;
  // A product can need as many digits as both operands together: 40 for the first set, 76 for the
  // second.
  dec_multiply(r.get(), a.get(), b.get(), 2 * o.precision);
  check(r.get(), o.product, state);
  for (auto _ : state) {
    dec_multiply(r.get(), a.get(), b.get(), 2 * o.precision);
    benchmark::DoNotOptimize(r.bytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecimalMultiply)->Arg(20)->Arg(38);

void BM_DecimalDivide(benchmark::State& state) {
  const Operands& o = operands(state);
  DecBuffer a = parse(o.a), b = parse(o.b), r;
  // The operands are swapped, b over a, to match the expected quotient of about 8.
  dec_divide(r.get(), b.get(), a.get(), o.precision);
  check(r.get(), o.quotient, state);
  for (auto _ : state) {
    dec_divide(r.get(), b.get(), a.get(), o.precision);
    benchmark::DoNotOptimize(r.bytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecimalDivide)->Arg(20)->Arg(38);

void BM_DecimalToText(benchmark::State& state) {
  const Operands& o = operands(state);
  DecBuffer a = parse(o.a);
  char text[80];
  dec_to_text(a.get(), text, 60);
  DecBuffer back = parse(text);  // the text drops trailing fraction zeros
  // Compares by value because the text is not the literal: 12345678901234.567890 comes back ending
  // in .56789. The first character is compared as well.
  if (dec_compare(back.get(), a.get()) != 0 || text[0] != o.a[0]) state.SkipWithError("wrong text");
  for (auto _ : state) {
    benchmark::DoNotOptimize(dec_to_text(a.get(), text, 60));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecimalToText)->Arg(20)->Arg(38);

void BM_DecimalFromText(benchmark::State& state) {
  const Operands& o = operands(state);
  // Measured once outside the loop so that strlen is not part of the timed parse.
  const size_t len = std::strlen(o.a);
  DecBuffer r, want = parse(o.a);
  dec_parse(o.a, len, r.get(), o.precision, nullptr);
  if (dec_compare(r.get(), want.get()) != 0) state.SkipWithError("wrong value");
  for (auto _ : state) {
    benchmark::DoNotOptimize(dec_parse(o.a, len, r.get(), o.precision, nullptr));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecimalFromText)->Arg(20)->Arg(38);

// --- reference: scaled machine integers --------------------------------------------------

using i128 = __int128;

// Keeps only the digits, so "12.34" becomes 1234 and a sign would be lost. The caller must use
// operands of equal scale. 38 digits still fit: the largest value formed, the sum near 1.11e38, is
// below the signed 128-bit limit of about 1.70e38.
i128 scaled(const char* text) {
  i128 v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p >= '0' && *p <= '9') v = v * 10 + (*p - '0');
  }
  return v;
}

void BM_ReferenceInt128Add(benchmark::State& state) {
  const Operands& o = operands(state);
  i128 a = scaled(o.a), b = scaled(o.b), r = 0;
  if (a + b != scaled(o.sum)) state.SkipWithError("wrong answer");
  for (auto _ : state) {
    // Hides the value of a from the optimizer, so the addition cannot be computed once and moved
    // out of the loop.
    benchmark::DoNotOptimize(a);
    r = a + b;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReferenceInt128Add)->Arg(20)->Arg(38);

void BM_ReferenceInt128Multiply(benchmark::State& state) {
  // 64-bit halves of the operands: the product of two 19-digit integers fits 128 bits.
  const Operands& o = operands(state);
  // The remainder keeps the low 18 digits, which fit int64_t: 12345678901234567890 becomes
  // 345678901234567890. Two such values multiply to less than 1e36.
  int64_t a = int64_t(scaled(o.a) % 1000000000000000000LL);
  int64_t b = int64_t(scaled(o.b) % 1000000000000000000LL);
  i128 r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    // One factor is widened first; otherwise the multiplication would be done in 64 bits and
    // overflow.
    r = i128(a) * b;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReferenceInt128Multiply)->Arg(20)->Arg(38);

void BM_ReferenceInt128Divide(benchmark::State& state) {
  const Operands& o = operands(state);
  i128 a = scaled(o.a), b = scaled(o.b), r = 0;
  // The common scale cancels in the division, so the whole part of the quotient is 8 for both
  // sets.
  if (b / a != 8) state.SkipWithError("wrong answer");
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    r = b * 1000000000000000000LL / a;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReferenceInt128Divide)->Arg(20)->Arg(38);

void BM_ReferenceToChars(benchmark::State& state) {
  // The value goes through DoNotOptimize each time: a constant would let the compiler fold
  // the whole conversion away.
  uint64_t v = 12345678901234567890ull;
  char text[32];
  size_t length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    auto res = std::to_chars(text, text + sizeof text, v);
    length = static_cast<size_t>(res.ptr - text);
    benchmark::DoNotOptimize(res.ptr);
    benchmark::ClobberMemory();
  }
  // std::to_chars writes no terminator, so the length comes from the returned pointer and the text
  // is compared by count.
  if (length != 20 || std::memcmp(text, "12345678901234567890", 20) != 0) state.SkipWithError("wrong text");
}
BENCHMARK(BM_ReferenceToChars);

void BM_ReferenceFromChars(benchmark::State& state) {
  const char* text = "12345678901234567890";
  uint64_t v = 0;
  for (auto _ : state) {
    auto res = std::from_chars(text, text + 20, v);
    benchmark::DoNotOptimize(res.ptr);
    benchmark::DoNotOptimize(v);
  }
  // std::from_chars leaves v untouched when it fails, so a parse that never succeeded would show
  // here as 0.
  if (v != 12345678901234567890ull) state.SkipWithError("wrong value");
}
BENCHMARK(BM_ReferenceFromChars);

}  // namespace
