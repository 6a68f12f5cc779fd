/*
 * Checks the machine figures, the minute-based date arithmetic, the joining of string lists, the
 * closure call and the page dump file. Dates are tested by relations, such as a day being 1440
 * minutes, and against timegm and the calendar library, rather than by fixed minute values.
 * date_minutes_from_parts counts months from 0, whereas date_from_year_month_day counts them from
 * 1. The dump tests share a fixture that gives each of them its own temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sysinfo.h"
#include "runtime/system_info.h"
#include "values/date_time.h"

namespace {

TEST(SystemInfo, MachineFigures) {
  EXPECT_GE(sys_processor_count(), 1);
  EXPECT_EQ(size_t(sysconf(_SC_PAGESIZE)), sys_page_size());
  EXPECT_GT(sys_total_physical_memory(), 0u);
  EXPECT_LE(sys_available_physical_memory(), sys_total_physical_memory());
  // x86-64 processes without an address-space limit have far more than 4 GB open.
  if (plat_available_virtual_memory() >= 0xFFFFFFFFull) {
    // The figure is 32 bits wide, so larger amounts are reported as its highest value.
    EXPECT_EQ(0xFFFFFFFFu, sys_available_virtual_memory());
  }
  EXPECT_GT(sys_process_memory(PLAT_MEM_RESIDENT), 0u);
}

TEST(SystemInfo, DateMinutesFormula) {
  // 1 March is one day after the last day of February, in leap and common years alike.
  for (int year : {1600, 1700, 1900, 2000, 2023, 2024, 2100, 7000}) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Month 1 is February and month 2 is March. 1700, 1900 and 2100 are common years, while 1600
    // and 2000 are leap years.
    EXPECT_EQ(date_minutes_from_parts(year, 1, leap ? 29 : 28, 0, 0) + 1440,
              date_minutes_from_parts(year, 2, 1, 0, 0)) << year;
  }
  // New year follows 31 December; hours and minutes count in.
  EXPECT_EQ(date_minutes_from_parts(2023, 11, 31, 23, 59) + 1, date_minutes_from_parts(2024, 0, 1, 0, 0));
  EXPECT_EQ(date_minutes_from_parts(2024, 5, 10, 0, 0) + 13 * 60 + 7, date_minutes_from_parts(2024, 5, 10, 13, 7));
  // Consecutive days over a whole year are 1440 minutes apart (checked against the
  // proleptic Gregorian calendar of the C library).
  for (int d = 0; d < 400; ++d) {
    struct tm a {};
    a.tm_year = 2023 - 1900;
    a.tm_mon = 0;
    a.tm_mday = 1 + d;
    a.tm_hour = 12;
    // timegm is called for its side effect: it normalises the fields in place, so 32 January
    // becomes 1 February.
    timegm(&a);
    struct tm b = a;
    b.tm_mday += 1;
    timegm(&b);
    EXPECT_EQ(date_minutes_from_parts(a.tm_year + 1900, a.tm_mon, a.tm_mday, 0, 0) + 1440,
              date_minutes_from_parts(b.tm_year + 1900, b.tm_mon, b.tm_mday, 0, 0));
  }
  // From 7911 on: the day number with the top five bits set.
  uint32_t late = date_minutes_from_parts(7911, 5, 1, 10, 30);
  EXPECT_EQ(0xF8000000u, late & 0xF8000000u);
  // The time of day is dropped here: 10:30 on 1 June and midnight on 2 June differ by exactly 1, a
  // day instead of 1440 minutes.
  EXPECT_EQ(late + 1, date_minutes_from_parts(7911, 5, 2, 0, 0));
  uint32_t now = date_now_minutes();
  EXPECT_GT(now, date_minutes_from_parts(2020, 0, 1, 0, 0));
  // The calendar library agrees (its own day numbering), minute for minute.
  uint32_t library_now = date_now();
  // The clock may pass into the next minute between the two readings. The values are unsigned, so
  // the smaller is taken from the larger.
  EXPECT_LE((library_now > now ? library_now - now : now - library_now), 1u);
  for (int year : {1600, 1899, 2000, 2024, 7910}) {
    for (int month = 0; month < 12; ++month) {
      // Day 28 exists in every month, so no month lengths are needed here.
      EXPECT_EQ(date_from_year_month_day(year, month + 1, 28) + 17 * 60 + 5,
                date_minutes_from_parts(year, month, 28, 17, 5)) << year << "-" << month + 1;
    }
  }
  EXPECT_EQ(date_from_year_month_day(7911, 6, 1), date_minutes_from_parts(7911, 5, 1, 10, 30));
  // The forwarders reach the relative-form conversions.
  uint32_t v = date_minutes_from_parts(2024, 1, 29, 12, 0);
  EXPECT_EQ(date_to_epoch_minutes(v), date_to_epoch_minutes_fwd(v));
  EXPECT_EQ(v, date_from_epoch_minutes_fwd(date_to_epoch_minutes_fwd(v)));
}

TEST(SystemInfo, JoinList) {
  StrListNode cd{nullptr, "cd"};
  StrListNode ab{&cd, "ab"};
  char buf[16];
  // Five characters and the terminator just fill 6 bytes. The result 4 counts the characters of
  // the entries without the separator.
  EXPECT_EQ(4u, str_join_list(&ab, buf, 6, ','));
  EXPECT_STREQ("ab,cd", buf);
  // With one byte less the second entry is left out whole, together with its separator, rather
  // than cut.
  EXPECT_EQ(2u, str_join_list(&ab, buf, 5, ','));
  EXPECT_STREQ("ab", buf);
  EXPECT_EQ(0u, str_join_list(&ab, buf, 2, ','));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0u, str_join_list(nullptr, buf, sizeof buf, ','));
  EXPECT_STREQ("", buf);
  StrListNode tail{nullptr, "x"};
  StrListNode empty{&tail, nullptr};
  StrListNode head{&empty, "a"};
  // The entry with a null string counts as empty but keeps its place between two separators, so
  // only a and x add to the result.
  EXPECT_EQ(2u, str_join_list(&head, buf, sizeof buf, ';'));
  EXPECT_STREQ("a;;x", buf);
  EXPECT_EQ(3u, str_list_count(&head));
  EXPECT_EQ(0u, str_list_count(nullptr));
}

TEST(SystemInfo, ClosureCall) {
  int value = 20;
  Closure c{[](void* a) -> intptr_t { return *static_cast<int*>(a) + 1; }, &value};
  EXPECT_EQ(21, closure_call(&c));
}

class PageDump : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rowan-dump-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    db_ = dir_ + "/demo.db";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_, db_;
};

TEST_F(PageDump, WritesOwnerOnlyHexDump) {
  uint8_t page[64];
  // The product wraps at 256, so bytes from index 52 on start again at 4. The two letters set
  // below open the second row of 16 bytes.
  for (int i = 0; i < 64; ++i) page[i] = uint8_t(i * 5);
  page[16] = 'R';
  page[17] = 'o';
  ASSERT_TRUE(mem_dump_page(db_.c_str(), sizeof page, page, 7));
  std::string path = db_ + SYS_PAGE_DUMP_SUFFIX;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  std::ifstream in(path);
  std::string header, l0, l1;
  std::getline(in, header);
  std::getline(in, l0);
  std::getline(in, l1);
  EXPECT_EQ("Page 7 (0x00000007), 64 bytes", header);
  // Bytes that are not printable ASCII appear as dots in the right-hand column.
  EXPECT_EQ("000000  00050A0F 14191E23 282D3237 3C41464B | .......#(-27<AFK", l0);
  EXPECT_EQ("000010  526F5A5F 64696E73 787D8287 8C91969B | RoZ_dinsx}......", l1);
  // A second dump appends.
  ASSERT_TRUE(mem_dump_page(db_.c_str(), sizeof page, page, 8));
  std::ifstream again(path);
  std::stringstream ss;
  ss << again.rdbuf();
  EXPECT_NE(std::string::npos, ss.str().find("Page 8 "));
}

TEST_F(PageDump, NarrowsModeAndRefusesLinks) {
  uint8_t page[16] = {};
  std::string path = db_ + SYS_PAGE_DUMP_SUFFIX;
  // The file exists beforehand with wider rights, so the dump has to narrow the mode itself and
  // cannot rely on creating the file.
  std::ofstream(path) << "old\n";
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(mem_dump_page(db_.c_str(), sizeof page, page, 1));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  std::string target = dir_ + "/elsewhere";
  std::string link = dir_ + "/linked.db" + SYS_PAGE_DUMP_SUFFIX;
  // The link's target does not exist, so a dump that followed the link would create it, which the
  // access check below would notice.
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_FALSE(mem_dump_page((dir_ + "/linked.db").c_str(), sizeof page, page, 1));
  EXPECT_NE(0, access(target.c_str(), F_OK)) << "nothing is written through a link";
  EXPECT_FALSE(mem_dump_page((dir_ + "/no/such/dir.db").c_str(), sizeof page, page, 1));
}

}  // namespace
