/*
 * Runs eight threads at once against the file layer and the page ciphers and checks what must hold
 * under contention. One test has them contend for a single file, another lets them share one open
 * file at separate offsets, and the last has them share one cipher object. The threads tally into
 * atomics, which the main thread checks after joining them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache_test_support.h"

// Many threads race to hold one file exclusive through three different names: the identity
// registry lets exactly one hold it at any moment.
TEST(OsFileConcurrent, OneExclusiveHolderAtATime) {
  ScratchDir dir;
  std::string names[3] = {dir.file("a.db"), dir.file("hard.db"), dir.file("soft.db")};
  write_whole_file(names[0], std::string(4096, '\0'));
  ASSERT_EQ(::link(names[0].c_str(), names[1].c_str()), 0);
  ASSERT_EQ(::symlink(names[0].c_str(), names[2].c_str()), 0);
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
  std::atomic<int> opens{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      OsFile f;
      file_init_named(&f, names[t % 3].c_str());
      for (int i = 0; i < 200; ++i) {
        // Buffered, because the write below is four bytes from an unaligned local, which direct
        // I/O could refuse.
        int32_t rc = file_open(&f, FILE_OPEN_READ_WRITE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE,
                               FILE_OPTION_BUFFERED);
        // Losing the race is the one failure accepted. The round is then spent without a retry, so
        // the number of successful opens varies from run to run.
        if (rc != FILE_OPEN_OK) {
          EXPECT_EQ(rc, FILE_OPEN_ALREADY_OPEN);
          continue;
        }
        int now = holders.fetch_add(1) + 1;
        int seen = max_holders.load();
        // A failed exchange reloads seen, so the loop ends once this thread's count is stored or a
        // larger one is already there.
        while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
        }
        uint32_t value = static_cast<uint32_t>(t * 1000 + i);
        EXPECT_EQ(file_write_at(&f, &value, sizeof value, static_cast<uint32_t>(t), 4), 1);
        // Count down while the file is still held: after the close another thread could open it
        // first and raise the count to 2 with no real overlap.
        holders.fetch_sub(1);
        opens.fetch_add(1);
        file_close(&f);
      }
      file_destroy(&f);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(max_holders.load(), 1);
  // Without one successful open the check on the maximum would prove nothing.
  EXPECT_GT(opens.load(), 0);
}

// Positional transfers on one shared file from many threads never mix their offsets.
TEST(OsFileConcurrent, PositionalTransfersDoNotInterfere) {
  ScratchDir dir;
  OsFile f;
  file_init_named(&f, dir.file("shared.db").c_str());
  ASSERT_EQ(file_open(&f, FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE, FILE_SHARE_EXCLUSIVE,
                      FILE_MODE_READ_WRITE, 0),
            FILE_OPEN_OK);
  constexpr uint32_t PAGE = 4096;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      alignas(PAGE) static thread_local uint8_t out[PAGE];
      alignas(PAGE) static thread_local uint8_t in[PAGE];
      for (uint32_t round = 0; round < 50; ++round) {
        // 50 rounds fit in a stride of 64, so no two threads share a block: thread 0 uses 0 to 49,
        // thread 1 uses 64 to 113.
        uint32_t block = t * 64 + round;
        std::memset(out, static_cast<int>(block & 0xFF), PAGE);
        // The fill byte repeats every 256 blocks (0 and 256 look alike), so the full block number
        // goes in front.
        std::memcpy(out, &block, sizeof block);
        if (file_write_at(&f, out, PAGE, block, PAGE) != 1) mismatches.fetch_add(1);
        if (file_read_at(&f, in, PAGE, block, PAGE) != 1 || std::memcmp(in, out, PAGE) != 0)
          mismatches.fetch_add(1);
        if (round % 10 == 0 && file_flush(&f) != 1) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  file_destroy(&f);
}

#include "cache/page_cipher.h"

// One cipher object serves every thread at once.
TEST(PageCipherConcurrent, SharedCipherRoundTrips) {
  PageCipher* ciphers[2] = {cipher_create_aes("shared key", 10), cipher_create_scrambler(0x2468ACE1)};
  for (PageCipher* cipher : ciphers) {
    ASSERT_EQ(cipher->init(), 1);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (uint32_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::vector<uint8_t> page(4096);
        for (uint32_t round = 0; round < 200; ++round) {
          // The pattern differs by thread and round; thread 0 gets a page of one repeated byte.
          for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * t + round);
          std::vector<uint8_t> original = page;
          cipher->encrypt(page.data(), 4096, t * 1000 + round);
          cipher->decrypt(page.data(), 4096, t * 1000 + round);
          if (page != original) failures.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    cipher_destroy(cipher);
  }
}
