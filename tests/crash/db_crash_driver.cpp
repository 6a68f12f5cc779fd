// The database-level crash driver (scripts/db-crash.sh runs it round after round). The
// database is made, started, recovered and closed as the server does it, through the SQL
// runner (tests/sqlrun: db_start_database, db_close).
//
//   rowan_db_crash_driver work DIR SEED    a new database DIR/crash.db and its table
//                                          t (k INT key, owner INT, v BIGINT, note
//                                          VARCHAR(40)); four connections insert, update
//                                          and delete rows of their own keys (k % 4 is the
//                                          connection), commit, roll back and leave
//                                          transactions open while the others work;
//                                          checkpoints come between (some with
//                                          transactions open). Runs until killed (or 30 s).
//                                          Lines on stdout, each written at once: "T" once
//                                          the table is committed; "P <c> <digest>" before
//                                          connection c commits (the digest of the rows of
//                                          its keys the commit leaves), "A <c> <digest>"
//                                          after the commit returned; "K" / "E" around a
//                                          checkpoint; "D" at the end.
//   rowan_db_crash_driver power DIR SEED   the same run with every unsynced write tracked
//                                          by the platform layer's fault seam, ended after a
//                                          number of steps the seed chooses by a power loss:
//                                          the files frozen, each unsynced write kept, lost
//                                          or torn ("X" on stdout), and the process ends.
//   rowan_db_crash_driver check DIR ACKS   starts what either left (the log replayed, open
//                                          work rolled back, a checkpoint: the start's
//                                          recovery) and checks, per connection, that the
//                                          rows of its keys are those of its last
//                                          acknowledged commit, or of the one commit it had
//                                          asked for after it; the table check passes over
//                                          rows and the key index; then a clean close and a
//                                          second start give the same rows.
// Exit status 0 when the run did what it was asked or the check holds, 1 otherwise.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "sqlrun.h"

namespace {

using sqlrun::Cell;
using sqlrun::ColumnShape;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;

constexpr int kConnections = Runner::kConnections;
constexpr int kKeys = 480;  // keys 0..479; key k belongs to connection k % 4

// The rows of one connection's keys: key -> (v, note).
using Part = std::map<int64_t, std::pair<int64_t, std::string>>;

// A digest of a part (FNV-1a over its rows in key order).
uint64_t digest_of(const Part& p) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (const auto& [k, row] : p) {
    mix(&k, sizeof k);
    mix(&row.first, sizeof row.first);
    mix(row.second.data(), row.second.size());
    mix("|", 1);
  }
  return h;
}

// One line on stdout at once (a kill loses nothing written before it).
void say(const std::string& line) {
  const std::string text = line + "\n";
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(1, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += size_t(n);
  }
}

std::string file_of(const std::string& dir) { return dir + "/crash.db"; }

const std::vector<ColumnShape> kColumns = {{"k", ColumnType::INT, 0, false, true},
                                           {"owner", ColumnType::INT, 0, true, false},
                                           {"v", ColumnType::BIGINT, 0, true, false},
                                           {"note", ColumnType::VARCHAR, 40, true, false}};

Row row_of(int64_t k, int owner, int64_t v, const std::string& note) {
  return {Cell::of(k), Cell::of(int64_t(owner)), Cell::of(v), Cell::of(note)};
}

// The live run: until killed, 30 s, or (power) `steps` steps.
int live(const std::string& dir, uint64_t seed, long steps) {
  std::mt19937_64 rng(seed);
  RunError e;
  auto r = Runner::open(file_of(dir), true, &e);
  if (r == nullptr) {
    std::fprintf(stderr, "open: %s\n", e.text().c_str());
    return 1;
  }
  if (!r->create_table("t", kColumns, &e) || !r->commit(&e)) {
    std::fprintf(stderr, "table: %s\n", e.text().c_str());
    return 1;
  }
  say("T");
  Part committed[kConnections];
  Part pending[kConnections];
  bool open[kConnections] = {};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  long step = 0;
  uint64_t counter = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (steps >= 0 && step >= steps) {
      // The power goes: nothing more reaches the files, and each write not synced yet is
      // kept, lost or torn.
      test_file_power_off();
      test_file_crash(seed);
      say("X");
      std::fflush(nullptr);
      ::_exit(0);
    }
    ++step;
    const int c = int(rng() % kConnections);
    r->use_connection(c);
    if (!open[c]) {
      pending[c] = committed[c];
      open[c] = true;
    }
    // A few changes of the connection's own keys.
    const int changes = 1 + int(rng() % 5);
    bool ok = true;
    for (int i = 0; i < changes && ok; ++i) {
      const int64_t k = int64_t(rng() % (kKeys / kConnections)) * kConnections + c;
      const int64_t v = int64_t(++counter);
      const std::string note = "n" + std::to_string(rng() % 100000);
      auto it = pending[c].find(k);
      if (it == pending[c].end()) {
        ok = r->load_rows("t", {row_of(k, c, v, note)}, &e);
        if (ok) pending[c][k] = {v, note};
      } else if (rng() % 3 == 0) {
        ok = r->delete_row("t", k, &e);
        if (ok) pending[c].erase(it);
      } else {
        ok = r->update_row("t", k, row_of(k, c, v, note), &e);
        if (ok) it->second = {v, note};
      }
    }
    if (!ok) {
      std::fprintf(stderr, "change of connection %d: %s\n", c, e.text().c_str());
      return 1;
    }
    const uint32_t what = uint32_t(rng() % 100);
    if (what < 55) {
      say("P " + std::to_string(c) + " " + std::to_string(digest_of(pending[c])));
      if (!r->commit(&e)) {
        std::fprintf(stderr, "commit of connection %d: %s\n", c, e.text().c_str());
        return 1;
      }
      committed[c] = pending[c];
      open[c] = false;
      say("A " + std::to_string(c) + " " + std::to_string(digest_of(committed[c])));
    } else if (what < 75) {
      if (!r->rollback(&e)) {
        std::fprintf(stderr, "rollback of connection %d: %s\n", c, e.text().c_str());
        return 1;
      }
      open[c] = false;
    }  // else the transaction stays open while the others work
    if (rng() % 40 == 0) {
      say("K");
      if (!r->checkpoint(&e)) {
        std::fprintf(stderr, "checkpoint: %s\n", e.text().c_str());
        return 1;
      }
      say("E");
    }
  }
  r->close();
  say("D");
  return 0;
}

struct Acks {
  bool table = false;
  uint64_t acked[kConnections] = {};
  bool has_acked[kConnections] = {};
  uint64_t asked[kConnections] = {};
  bool has_asked[kConnections] = {};
};

Acks read_acks(const std::string& path) {
  Acks a;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string kind;
    int c = 0;
    uint64_t d = 0;
    s >> kind;
    if (kind == "T") a.table = true;
    if ((kind == "P" || kind == "A") && (s >> c >> d) && c >= 0 && c < kConnections) {
      if (kind == "P") {
        a.asked[c] = d;
        a.has_asked[c] = true;
      } else {
        a.acked[c] = d;
        a.has_acked[c] = true;
        a.has_asked[c] = false;
      }
    }
  }
  return a;
}

// The rows of the table by connection, with a check of their shape.
bool parts_of(Runner* r, Part* parts, std::string* why) {
  std::vector<Row> rows;
  RunError e;
  if (!r->read_rows("t", &rows, &e)) {
    *why = "read: " + e.text();
    return false;
  }
  for (const Row& row : rows) {
    if (row.size() != 4 || row[0].null || row[1].null) {
      *why = "a row of the wrong shape";
      return false;
    }
    const int64_t k = row[0].number;
    const int owner = int(row[1].number);
    if (owner < 0 || owner >= kConnections || k % kConnections != owner) {
      *why = "row " + std::to_string(k) + " has owner " + std::to_string(owner);
      return false;
    }
    if (parts[owner].count(k) != 0) {
      *why = "key " + std::to_string(k) + " twice";
      return false;
    }
    parts[owner][k] = {row[2].number, row[3].text};
  }
  return true;
}

int check(const std::string& dir, const std::string& acks_path) {
  const Acks acks = read_acks(acks_path);
  if (!acks.table) return 0;  // killed before the table's commit: nothing was acknowledged
  int status = 0;
  std::string first_digests;
  for (int round = 0; round < 2 && status == 0; ++round) {
    RunError e;
    auto r = Runner::open(file_of(dir), false, &e);
    if (r == nullptr) {
      std::printf("start %d: %s\n", round, e.text().c_str());
      return 1;
    }
    Part parts[kConnections];
    std::string why;
    if (!parts_of(r.get(), parts, &why)) {
      std::printf("start %d: %s\n", round, why.c_str());
      status = 1;
    }
    std::string digests;
    for (int c = 0; c < kConnections && status == 0; ++c) {
      const uint64_t found = digest_of(parts[c]);
      const uint64_t acked = acks.has_acked[c] ? acks.acked[c] : digest_of(Part{});
      digests += std::to_string(found) + " ";
      if (found != acked && !(acks.has_asked[c] && found == acks.asked[c])) {
        std::printf("start %d: connection %d has %zu rows (digest %" PRIu64 "), acknowledged %" PRIu64 "%s\n", round, c,
                    parts[c].size(), found, acked, acks.has_asked[c] ? " or the one asked for after it" : "");
        status = 1;
      }
    }
    if (status == 0 && !r->check_table("t", &e)) {
      std::printf("start %d: the table check: %s\n", round, e.text().c_str());
      status = 1;
    }
    if (round == 0) first_digests = digests;
    else if (digests != first_digests) {
      std::printf("the second start found other rows\n");
      status = 1;
    }
    r->close();
  }
  if (status == 0) std::printf("ok\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: rowan_db_crash_driver work|power DIR SEED | check DIR ACKS\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  if (mode == "check") return sqlrun::sqlrun_run_in_engine(256, [&] { return check(dir, argv[3]); });
  const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
  if (mode == "work") return sqlrun::sqlrun_run_in_engine(256, [&] { return live(dir, seed, -1); });
  if (mode == "power") {
    test_file_track_unsynced(true);
    const long steps = 20 + long(std::mt19937_64(seed ^ 0x5eed)() % 1500);
    return sqlrun::sqlrun_run_in_engine(256, [&] { return live(dir, seed, steps); });
  }
  return 2;
}
