// SPDX-License-Identifier: Apache-2.0
// The MQTT spool: the file alone (order, removal, the bound, a process
// killed with the spool open, files it must refuse), on a disk that is
// small, full or failing (fault_vfs.h) and in a file changed under it, then
// the sink and the program end to end: broker away, the gateway killed and
// started again, broker back, the spool refusing writes.
#include "north/spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fault_vfs.h"
#include "fixture.h"
#include "north/mqtt.h"
#include "process.h"

namespace {

using std::chrono::milliseconds;

std::vector<gw::SpoolEntry> Batch(int from, int n) {
  std::vector<gw::SpoolEntry> out;
  for (int i = from; i < from + n; ++i) {
    gw::SpoolEntry e;
    e.topic = "t/" + std::to_string(i);
    e.payload = "payload " + std::to_string(i);
    out.push_back(e);
  }
  return out;
}

// The payloads of every message, oldest first.
std::vector<std::string> All(gw::Spool& s) {
  std::vector<gw::SpoolEntry> got;
  std::string error;
  EXPECT_TRUE(s.Oldest(100000, 0, &got, &error)) << error;
  std::vector<std::string> out;
  for (const gw::SpoolEntry& e : got) out.push_back(e.payload);
  return out;
}

std::vector<std::string> Payloads(int from, int n) {
  std::vector<std::string> out;
  for (const gw::SpoolEntry& e : Batch(from, n)) out.push_back(e.payload);
  return out;
}

std::unique_ptr<gw::Spool> MustOpen(const std::string& path,
                                    uint64_t max_bytes = 1 << 20) {
  std::string error;
  auto s = gw::Spool::Open(path, max_bytes, &error);
  EXPECT_TRUE(s) << error;
  return s;
}

TEST(Spool, KeepsOrderAcrossRemovalsAndReopening) {
  TempDir dir;
  const std::string path = dir.path() + "/spool.db";
  std::string error;
  std::vector<int64_t> ids;
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    auto batch = Batch(0, 5);
    ASSERT_TRUE(s->Append(&batch, &error)) << error;
    for (const auto& e : batch) ids.push_back(e.id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // The first two acknowledged along with the next cycle.
    auto next = Batch(5, 3);
    uint64_t dropped = 0;
    ASSERT_TRUE(s->Commit(&next, {ids[0], ids[1], 999999}, 0, &dropped, &error))
        << error;
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(All(*s), Payloads(2, 6));
    EXPECT_EQ(s->count(), 6u);
    uint64_t bytes = 0;
    for (const auto& e : Batch(2, 6))
      bytes += e.topic.size() + e.payload.size();
    EXPECT_EQ(s->bytes(), bytes);
    // Read in steps, as the sink does: after the last one it has.
    std::vector<gw::SpoolEntry> got;
    ASSERT_TRUE(s->Oldest(2, ids[2], &got, &error)) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, "payload 3");
    EXPECT_EQ(got[0].topic, "t/3");
    EXPECT_EQ(got[1].payload, "payload 4");
  }
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(All(*s), Payloads(2, 6));
    EXPECT_EQ(s->count(), 6u);
    // Emptied, then appended to: ids go on rising, never reused (the sink
    // reads "after the last one it has").
    std::vector<gw::SpoolEntry> got;
    ASSERT_TRUE(s->Oldest(100, 0, &got, &error));
    std::vector<int64_t> all;
    for (const auto& e : got) all.push_back(e.id);
    ASSERT_TRUE(s->Remove(all, &error)) << error;
    EXPECT_EQ(s->count(), 0u);
    EXPECT_EQ(s->bytes(), 0u);
    const int64_t last = all.back();
    auto more = Batch(8, 1);
    ASSERT_TRUE(s->Append(&more, &error)) << error;
    EXPECT_GT(more[0].id, last);
  }
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(All(*s), Payloads(8, 1));
}

TEST(Spool, BoundDropsTheOldestNotYetHandedOn) {
  TempDir dir;
  // Each message "t/N" + "payload N" is 12 bytes for N < 10.
  auto s = MustOpen(dir.path() + "/spool.db", 5 * 12);
  ASSERT_TRUE(s);
  std::string error;
  auto first = Batch(0, 4);
  ASSERT_TRUE(s->Append(&first, &error)) << error;
  // 0 and 1 are with the MQTT client (handed on): kept; 2, 3 are dropped
  // for 4..6.
  auto next = Batch(4, 3);
  uint64_t dropped = 0;
  ASSERT_TRUE(s->Commit(&next, {}, first[1].id, &dropped, &error)) << error;
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(All(*s),
            (std::vector<std::string>{"payload 0", "payload 1", "payload 4",
                                      "payload 5", "payload 6"}));
  EXPECT_EQ(s->bytes(), 5u * 12);
  // Nothing handed on: the oldest go.
  auto last = Batch(7, 2);
  ASSERT_TRUE(s->Commit(&last, {}, 0, &dropped, &error)) << error;
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(All(*s),
            (std::vector<std::string>{"payload 4", "payload 5", "payload 6",
                                      "payload 7", "payload 8"}));
}

// The messages' bytes are counted from the file at open: else each start
// would let another bound's worth in.
TEST(Spool, BoundHoldsAcrossReopening) {
  TempDir dir;
  const std::string path = dir.path() + "/spool.db";
  std::string error;
  {
    auto s = MustOpen(path, 5 * 12);
    ASSERT_TRUE(s);
    auto full = Batch(0, 5);
    ASSERT_TRUE(s->Append(&full, &error)) << error;
  }
  auto s = MustOpen(path, 5 * 12);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes(), 5u * 12);
  auto more = Batch(5, 2);
  uint64_t dropped = 0;
  ASSERT_TRUE(s->Commit(&more, {}, 0, &dropped, &error)) << error;
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(All(*s), Payloads(2, 5));
}

// ---- On a disk of the test's own ----

off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// What a power cut leaves: with synchronous=FULL each commit's log is
// synced before Commit returns. (NORMAL would sync it only at checkpoints:
// every cycle since the last one lost.)
TEST(SpoolDisk, EachCommitIsSyncedBeforeItReturns) {
  gwtest::FaultVfs vfs;
  TempDir dir;
  auto s = MustOpen(dir.path() + "/spool.db");
  ASSERT_TRUE(s);
  std::string error;
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    const int before = vfs.log_syncs();
    auto batch = Batch(i * 3, 3);
    ASSERT_TRUE(s->Append(&batch, &error)) << error;
    EXPECT_GT(vfs.log_syncs(), before) << "append " << i;
    ids.push_back(batch[0].id);
  }
  const int before = vfs.log_syncs();
  ASSERT_TRUE(s->Remove(ids, &error)) << error;
  EXPECT_GT(vfs.log_syncs(), before) << "removal";
}

// A disk of 2 MiB and a spool bounded to 1 MiB: the database and its log
// together stay within the bound, so the disk never fills. (Left to SQLite
// the log alone grows to 4 MiB before its first checkpoint.)
TEST(SpoolDisk, HoldsItsFileBoundOnASmallDisk) {
  gwtest::FaultVfs vfs;
  vfs.Capacity(2 << 20);
  TempDir dir;
  const std::string path = dir.path() + "/spool.db";
  gw::SpoolBounds bounds;
  bounds.file_bytes = 1 << 20;
  std::string error;
  auto s = gw::Spool::Open(path, bounds, &error);
  ASSERT_TRUE(s) << error;
  // 400 cycles of 10 messages of about 400 bytes: 1.6 MB in all.
  const std::string body(380, 'v');
  uint64_t dropped = 0;
  off_t most = 0;
  int64_t last = 0;
  for (int cycle = 0; cycle < 400; ++cycle) {
    std::vector<gw::SpoolEntry> batch(10);
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i].topic = "gws/m" + std::to_string(i) + "/state";
      batch[i].payload = std::to_string(cycle) + body;
    }
    uint64_t n = 0;
    ASSERT_TRUE(s->Commit(&batch, {}, 0, &n, &error))
        << "cycle " << cycle << ": " << error;
    dropped += n;
    last = batch.back().id;
    most = std::max(most, FileSize(path) + FileSize(path + "-wal"));
  }
  EXPECT_LE(most, off_t(1) << 20);
  EXPECT_LE(s->file_bytes(), uint64_t(1) << 20);
  EXPECT_EQ(vfs.refused(), 0);
  EXPECT_GT(dropped, 0u);  // the bound was reached
  // What is left is the newest, still all there.
  s.reset();
  s = gw::Spool::Open(path, bounds, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->last_id(), last);
  EXPECT_GT(s->count(), 1000u);
  printf(
      "1 MiB spool on a 2 MiB disk: at most %lld bytes on disk, %llu "
      "messages dropped of 4000, %llu kept\n",
      static_cast<long long>(most), static_cast<unsigned long long>(dropped),
      static_cast<unsigned long long>(s->count()));
}

// `from` (found once in the file at `path`) replaced by `to`, as long.
void Patch(const std::string& path, const std::string& from,
           const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string bytes = gwtest::ReadFile(path);
  const size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << from;
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, to.data(), to.size(), off_t(at)), ssize_t(to.size()));
  close(fd);
}

std::string State(const std::string& volts) {
  return R"({"time":"2026-12-21T01:02:03.456Z","meter":"main",)"
         R"("address":"000000000001","values":{"voltage-a":)" +
         volts + R"(,"current-a":1.250}})";
}

// Changes in the file that SQLite's own checks pass (they are inside a
// row): the message is read back marked damaged, the others as they were.
TEST(SpoolDisk, AChangedByteInARowMarksItDamaged) {
  const std::string good = State("230.0");
  const struct {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"a digit", "230.0", "930.0"},
      // ending in the one value that differs
      {"64 bytes of 0xFF", good.substr(good.find("230.0") + 5 - 64, 64),
       std::string(64, '\xff')},
      {"the topic", "gws/bad/state", "gws/bed/state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.path() + "/spool.db";
    std::string error;
    {
      auto s = MustOpen(path);
      ASSERT_TRUE(s);
      std::vector<gw::SpoolEntry> batch(3);
      batch[0].topic = "gws/main/state";
      batch[0].payload = State("229.0");
      batch[1].topic = "gws/bad/state";
      batch[1].payload = good;
      batch[2].topic = "gws/main/state";
      batch[2].payload = State("231.0");
      ASSERT_TRUE(s->Append(&batch, &error)) << error;
    }  // closed: the log is in the database
    ASSERT_NO_FATAL_FAILURE(Patch(path, c.from, c.to));
    auto s = MustOpen(path);  // SQLite finds nothing wrong
    ASSERT_TRUE(s);
    std::vector<gw::SpoolEntry> got;
    ASSERT_TRUE(s->Oldest(10, 0, &got, &error)) << error;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].damaged);
    EXPECT_TRUE(got[1].damaged) << got[1].payload;
    EXPECT_FALSE(got[2].damaged);
    EXPECT_EQ(got[0].payload, State("229.0"));
    EXPECT_EQ(got[2].payload, State("231.0"));
  }
}

// A spool of the first version (no sums): opened, its messages are kept
// and read as they are, and from then on a change is seen.
TEST(SpoolDisk, AFileOfTheFirstVersionGetsItsSums) {
  TempDir dir;
  const std::string path = dir.path() + "/spool.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE message("
                           " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " topic TEXT NOT NULL, payload BLOB NOT NULL,"
                           " bytes INTEGER NOT NULL);"
                           "PRAGMA application_id=1144402997;"
                           "PRAGMA user_version=1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const char* volts : {"229.0", "230.0"}) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db,
                                   "INSERT INTO message(topic, payload, bytes)"
                                   " VALUES('gws/main/state', ?, 100)",
                                   -1, &st, nullptr),
                SQLITE_OK);
      const std::string payload = State(volts);
      sqlite3_bind_blob(st, 1, payload.data(), int(payload.size()),
                        SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  std::string error;
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count(), 2u);
    std::vector<gw::SpoolEntry> got;
    ASSERT_TRUE(s->Oldest(10, 0, &got, &error)) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].damaged);
    EXPECT_FALSE(got[1].damaged);
    EXPECT_EQ(got[1].payload, State("230.0"));
    auto more = Batch(0, 1);
    ASSERT_TRUE(s->Append(&more, &error)) << error;
    EXPECT_GT(more[0].id, got[1].id);
  }
  ASSERT_NO_FATAL_FAILURE(Patch(path, "230.0", "930.0"));
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  std::vector<gw::SpoolEntry> got;
  ASSERT_TRUE(s->Oldest(10, 0, &got, &error)) << error;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].damaged);
  EXPECT_TRUE(got[1].damaged);
  EXPECT_FALSE(got[2].damaged);
}

TEST(Spool, AProcessKilledWithItOpenLosesNothingCommitted) {
  TempDir dir;
  const std::string path = dir.path() + "/spool.db";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto s = gw::Spool::Open(path, 1 << 20, &error);
    if (!s) _exit(3);
    for (int cycle = 0; cycle < 10; ++cycle) {
      auto batch = Batch(cycle * 10, 10);
      if (!s->Append(&batch, &error)) _exit(4);
    }
    raise(SIGKILL);  // with the database and its log open
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(All(*s), Payloads(0, 100));
}

TEST(Spool, RefusesWhatItCannotUse) {
  TempDir dir;
  // A database of another program.
  const std::string other = dir.path() + "/other.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // A spool with a page of its table overwritten.
  const std::string damaged = dir.path() + "/damaged.db";
  {
    auto s = MustOpen(damaged, 1 << 24);
    ASSERT_TRUE(s);
    std::string error;
    auto batch = Batch(0, 2000);
    ASSERT_TRUE(s->Append(&batch, &error)) << error;
  }
  {
    struct stat st {};
    ASSERT_EQ(stat(damaged.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 8 * 4096);
    const int fd = open(damaged.c_str(), O_WRONLY);
    const std::string junk(4096, '\xa5');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 4 * 4096),
              ssize_t(junk.size()));
    close(fd);
  }
  const struct {
    std::string path;
    std::string says;
  } cases[] = {
      {dir.Write("text.db", std::string(8192, 'x')), "not a database"},
      {other, "not a spool of dlt645-gateway"},
      {damaged, "damaged"},
      {dir.path() + "/no/such/dir/spool.db", "No such file or directory"},
      {dir.path(), "cannot open the spool"},  // a directory
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(gw::Spool::Open(c.path, 1 << 20, &error)) << c.path;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
}

TEST(Spool, OneProcessAtATime) {
  TempDir dir;
  const std::string path = dir.path() + "/spool.db";
  auto first = MustOpen(path);
  ASSERT_TRUE(first);
  // Another gateway (a process of its own) is refused...
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    auto s = gw::Spool::Open(path, 1 << 20, &error);
    _exit(s                                                              ? 1
          : error.find("in use by another process") != std::string::npos ? 0
                                                                         : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // ... and so is a second open here; once closed, it opens.
  std::string error;
  EXPECT_FALSE(gw::Spool::Open(path, 1 << 20, &error));
  first.reset();
  EXPECT_TRUE(MustOpen(path));
}

// One meter, main (000000000001) on bus1, published under gws with a
// spool in `dir`.
// States of meter "main" with these voltages, stored in the spool at
// `path` as an earlier run left them.
void StoreStates(const std::string& path,
                 const std::vector<std::string>& volts) {
  auto s = MustOpen(path);
  ASSERT_TRUE(s);
  std::vector<gw::SpoolEntry> batch(volts.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].topic = "gws/main/state";
    batch[i].payload = State(volts[i]);
  }
  std::string error;
  ASSERT_TRUE(s->Append(&batch, &error)) << error;
}

gw::Config SpoolSinkConfig(const gwtest::Broker& broker, const TempDir& dir,
                           const std::string& client) {
  gw::Config whole;
  gw::BusConfig bus;
  bus.name = "bus1";
  gw::MeterConfig meter;
  meter.name = "main";
  meter.address = "000000000001";
  bus.meters.push_back(meter);
  whole.buses.push_back(bus);
  gw::MqttConfig config;
  config.url = broker.url();
  config.prefix = "gws";
  config.client_id = client + "-" + std::to_string(getpid());
  config.spool = dir.path() + "/spool.db";
  whole.mqtt = config;
  return whole;
}

// The sink: a cycle goes out once it has ended (and is written), whatever
// the memory queue's bound; acknowledged, nothing of it is left for the
// next start.
TEST(SpoolSink, ACycleGoesOutWhenItEndsAndLeavesNothingBehind) {
  gwtest::Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  gwtest::Subscriber sub(broker.port(), {"gws/+/state"});
  TempDir dir;
  gw::Config whole = SpoolSinkConfig(broker, dir, "gwtest-spool-sink");
  whole.mqtt->queue = 1;  // bounds the memory queue, not the spool
  const gw::MqttConfig& config = *whole.mqtt;
  constexpr int kReadings = 5;
  {
    gw::MqttSink sink(config, whole);
    std::string error;
    ASSERT_TRUE(sink.Start(&error)) << error;
    for (int i = 0; i < kReadings; ++i)
      sink.OnReading(gwtest::Reading(
          "main", "000000000001",
          {gwtest::Good("voltage-a", std::to_string(220 + i) + ".0")}, true,
          i));
    // Not taken yet: nothing sent.
    ASSERT_TRUE(sub.Sync());
    EXPECT_TRUE(sub.Payloads("gws/main/state").empty());
    sink.OnCycle("bus1", 1, false);
    ASSERT_TRUE(sub.WaitCount("gws/main/state", kReadings));
    const auto states = sub.Payloads("gws/main/state");
    for (int i = 0; i < kReadings; ++i)
      EXPECT_NE(states[size_t(i)].find(std::to_string(220 + i) + ".0"),
                std::string::npos)
          << states[size_t(i)];
    EXPECT_EQ(sink.dropped(), 0u);
    sink.Stop();
  }
  auto s = MustOpen(config.spool);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 0u);
}

// Spooled means waiting: once the broker has acknowledged every message,
// none is counted, though the file removes them later, in a batch.
TEST(SpoolSink, NothingCountsAsSpooledOnceTheBrokerAcknowledgedIt) {
  gwtest::Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  gwtest::Subscriber sub(broker.port(), {"gws/+/state"});
  TempDir dir;
  const gw::Config whole = SpoolSinkConfig(broker, dir, "gwtest-spool-acked");
  const gw::MqttConfig& config = *whole.mqtt;
  constexpr int kReadings = 3;
  gw::MqttSink sink(config, whole);
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  for (int i = 0; i < kReadings; ++i)
    sink.OnReading(gwtest::Reading(
        "main", "000000000001",
        {gwtest::Good("voltage-a", std::to_string(220 + i) + ".0")}, true, i));
  sink.OnCycle("bus1", 1, false);
  ASSERT_TRUE(sub.WaitCount("gws/main/state", kReadings));
  // The acknowledgements follow the delivery.
  ASSERT_TRUE(gwtest::Eventually([&] { return sink.queued() == 0; }));
  EXPECT_EQ(sink.spooled(), 0u);
  EXPECT_EQ(sink.spooled_bytes(), 0u);
  sink.Stop();
}

// A stored message changed on disk is not published: counted and removed.
TEST(SpoolSink, AMessageThatFailsItsChecksumIsNotPublished) {
  gwtest::Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  gwtest::Subscriber sub(broker.port(), {"gws/+/state"});
  TempDir dir;
  const gw::Config whole = SpoolSinkConfig(broker, dir, "gwtest-spool-sum");
  const gw::MqttConfig& config = *whole.mqtt;
  // Left by an earlier run; the second's voltage changed in the file since.
  ASSERT_NO_FATAL_FAILURE(
      StoreStates(config.spool, {"229.0", "230.0", "231.0"}));
  ASSERT_NO_FATAL_FAILURE(Patch(config.spool, "230.0", "930.0"));
  {
    gw::MqttSink sink(config, whole);
    std::string error;
    ASSERT_TRUE(sink.Start(&error)) << error;
    // The third came: the second would have come before it.
    ASSERT_TRUE(sub.WaitCount("gws/main/state", 2));
    ASSERT_TRUE(sub.Sync());
    EXPECT_EQ(sub.Payloads("gws/main/state"),
              (std::vector<std::string>{State("229.0"), State("231.0")}));
    EXPECT_EQ(sink.spool_corrupt(), 1u);
    sink.Stop();
  }
  auto s = MustOpen(config.spool);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(), 0u);
}

// The board a spooling sink is given follows the spool's counts: a
// damaged message from before, what waits while the broker is away, and
// what went out unstored while the file refused.
TEST(SpoolSink, ItsBoardFollowsTheSpool) {
  gwtest::Broker broker;  // away at first
  gwtest::FaultVfs vfs;
  TempDir dir;
  const gw::Config whole = SpoolSinkConfig(broker, dir, "gwtest-spool-board");
  const gw::MqttConfig& config = *whole.mqtt;
  ASSERT_NO_FATAL_FAILURE(StoreStates(config.spool, {"229.0", "230.0"}));
  ASSERT_NO_FATAL_FAILURE(Patch(config.spool, "229.0", "929.0"));
  auto board = std::make_shared<gw::MqttBoard>();
  gw::MqttSink sink(config, whole, board);
  auto latest = [&board] { return board->Latest(); };
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  EXPECT_TRUE(latest().spool);
  ASSERT_TRUE(gwtest::Eventually([&] { return latest().spool_corrupt == 1; }));
  EXPECT_EQ(latest().spooled, 1u);

  auto cycle = [&sink](int i) {
    sink.OnReading(gwtest::Reading(
        "main", "000000000001",
        {gwtest::Good("voltage-a", std::to_string(220 + i) + ".0")}, true, i));
    sink.OnCycle("bus1", 1, false);
  };
  for (int i = 0; i < 3; ++i) cycle(i);
  ASSERT_TRUE(gwtest::Eventually([&] { return latest().spooled == 4; }));
  EXPECT_EQ(latest().spooled_bytes, sink.spooled_bytes());
  EXPECT_GT(latest().spooled_bytes, 0u);

  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(gwtest::Eventually([&] {
    const gw::MqttSnapshot now = latest();
    return now.connected && now.spooled == 0 && now.queued == 0;
  }));
  EXPECT_EQ(latest().spooled_bytes, 0u);

  vfs.Fault(gwtest::DiskFault::failing);
  cycle(3);
  EXPECT_TRUE(gwtest::Eventually([&] { return latest().spool_unstored == 1; }));
  vfs.Fault(gwtest::DiskFault::none);
  EXPECT_EQ(latest().spool_corrupt, 1u);
  sink.Stop();
}

// A spool that cannot be written never holds delivery up: while it refuses,
// each cycle goes out from memory and is counted; once it takes writes
// again the cycles go through it, and nothing is delivered twice, not even
// after a restart.
TEST(SpoolSink, DeliversFromMemoryWhileTheSpoolRefuses) {
  using gwtest::DiskFault;
  const struct {
    const char* what;
    DiskFault fault;
    uint64_t capacity;  // of the disk; 0: no bound
  } cases[] = {
      {"disk full", DiskFault::none, 1},
      {"read-only", DiskFault::read_only, 0},
      {"failing", DiskFault::failing, 0},
  };
  gwtest::Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gwtest::FaultVfs vfs;
    gwtest::Subscriber sub(broker.port(), {"gws/+/state"});
    TempDir dir;
    const gw::Config whole = SpoolSinkConfig(broker, dir, "gwtest-spool-disk");
    const gw::MqttConfig& config = *whole.mqtt;
    size_t cycles = 0;
    auto cycle = [&](gw::MqttSink& sink) {
      sink.OnReading(gwtest::Reading(
          "main", "000000000001",
          {gwtest::Good("voltage-a", std::to_string(100 + cycles) + ".0")},
          true, int(cycles)));
      sink.OnCycle("bus1", 1, false);
      ++cycles;
      return sub.WaitCount("gws/main/state", cycles);
    };
    {
      gw::MqttSink sink(config, whole);
      std::string error;
      ASSERT_TRUE(sink.Start(&error)) << error;
      ASSERT_TRUE(cycle(sink));
      EXPECT_EQ(sink.unstored(), 0u);
      vfs.Capacity(c.capacity);
      vfs.Fault(c.fault);
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(cycle(sink)) << "cycle " << i;
      EXPECT_EQ(sink.unstored(), 5u);
      EXPECT_GT(vfs.refused(), 0);
      vfs.Capacity(0);
      vfs.Fault(DiskFault::none);
      // Tried again after a pause: until a cycle is stored (bounded only to
      // catch a hang).
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool stored = false;
      while (!stored && std::chrono::steady_clock::now() < until) {
        const uint64_t before = sink.unstored();
        ASSERT_TRUE(cycle(sink));
        stored = sink.unstored() == before;
        if (!stored) std::this_thread::sleep_for(milliseconds(200));
      }
      ASSERT_TRUE(stored);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(cycle(sink));
      EXPECT_EQ(sink.dropped(), 0u);
      sink.Stop();
    }
    // Nothing left to send again: the removals of what went through the
    // spool were written once it healed, and what went from memory was
    // never in it.
    {
      gw::MqttSink sink(config, whole);
      std::string error;
      ASSERT_TRUE(sink.Start(&error)) << error;
      EXPECT_EQ(sink.spooled(), 0u);
      sink.Stop();
    }
    ASSERT_TRUE(sub.Sync());
    std::vector<std::string> states = sub.Payloads("gws/main/state");
    EXPECT_EQ(states.size(), cycles);
    std::sort(states.begin(), states.end());
    EXPECT_EQ(std::unique(states.begin(), states.end()), states.end())
        << "a message delivered twice";
  }
}

// Between a failed write and the next cycle the spool's thread sleeps:
// once the pause before the next attempt is over with nothing to write it
// spun at a full core until a cycle came (most of a 60 s interval). Its
// CPU time over a quiet window shows it: a spin takes most of the window,
// a sleep next to nothing (a wide margin for a loaded machine).
TEST(SpoolSink, SleepsWhileTheSpoolRefusesAndNothingComes) {
  gwtest::Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  gwtest::FaultVfs vfs;
  gwtest::Subscriber sub(broker.port(), {"gws/+/state"});
  TempDir dir;
  const gw::Config whole = SpoolSinkConfig(broker, dir, "gwtest-spool-idle");
  gw::MqttSink sink(*whole.mqtt, whole);
  std::string error;
  ASSERT_TRUE(sink.Start(&error)) << error;
  vfs.Fault(gwtest::DiskFault::failing);
  sink.OnReading(gwtest::Reading(
      "main", "000000000001", {gwtest::Good("voltage-a", "230.0")}, true, 0));
  sink.OnCycle("bus1", 1, false);
  ASSERT_TRUE(sub.WaitCount("gws/main/state", 1));
  EXPECT_EQ(sink.unstored(), 1u);
  // Past the first pause (1 s), then the quiet window.
  std::this_thread::sleep_for(milliseconds(1500));
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  const double before = cpu();
  std::this_thread::sleep_for(milliseconds(3000));
  EXPECT_LT(cpu() - before, 0.6) << "the spool's thread spins";
  vfs.Fault(gwtest::DiskFault::none);
  sink.Stop();
}

// ---- End to end ----

using gwtest::kGateway;
using gwtest::LineKind;
using gwtest::Site;
using gwtest::Toml;

constexpr int kIntervalMs = 1000;

int64_t Millis(const std::string& iso) {
  // 2026-12-21T01:02:03.456Z
  tm t{};
  int ms = 0;
  sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon,
         &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return int64_t(timegm(&t)) * 1000 + ms;
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch())
      .count();
}

// The site's bus read every kIntervalMs, its readings to `url` through
// `spool`.
Toml SpoolConfig(Site& site, const std::string& url, const std::string& spool) {
  return site
      .Config(gwtest::DefaultValues(), "interval = \"" +
                                           std::to_string(kIntervalMs) +
                                           "ms\"\ntimeout_ms = 300\n")
      .Mqtt(url, "spool = \"" + spool + "\"\n");
}

// A spool it cannot use stops the start (exit status 1) with the reason.
TEST(GatewaySpool, ASpoolItCannotUseStopsTheStart) {
  Site site(2, LineKind::none);
  const TempDir& dir = site.dir();
  const std::string held = dir.path() + "/held.db";
  // Nobody listens there.
  const std::string url =
      "mqtt://127.0.0.1:" + std::to_string(gwtest::FreeLoopbackPort());
  GatewayProcess& first = site.Start(SpoolConfig(site, url, held));
  ASSERT_TRUE(first.WaitForLog("mqtt: no connection", 0, 30000)) << first.err();
  const struct {
    std::string spool;
    std::string says;
  } cases[] = {
      {held, "is in use by another process"},
      {dir.Write("junk.db", std::string(4096, 'j')), "not a database"},
  };
  for (const auto& c : cases) {
    const RunResult r =
        RunTool({kGateway, "-c",
                 dir.Write("second.toml", SpoolConfig(site, url, c.spool))});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("mqtt: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(first.Stop(SIGTERM), 0) << first.err();
}

// The program on a real full disk: the spool on a tmpfs of 2 MiB, mounted
// in a mount namespace of the gateway's own (so only as root), all but
// 98 KiB of it taken by a filler. Readings keep reaching the connected
// broker while the spool refuses; once the filler is removed (through
// /proc/PID/root, the gateway's view of the mounts) the spool takes writes
// again, and no reading arrives twice.
TEST(GatewaySpool, KeepsDeliveringWhileItsDiskIsFull) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (std::string(DLT645_TOOL_EMULATOR) != "")
    GTEST_SKIP() << "cross build: the mount namespace is the host's";
  Site site(2, LineKind::tcp);
  const std::string disk = site.dir().path() + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  std::string out;
  if (gwtest::RunHost({"unshare", "-m", "--propagation", "private", "mount",
                       "-t", "tmpfs", "-o", "size=64k", "dlt645-test", disk},
                      &out) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace: " << out;
  gwtest::Broker& broker = site.broker();
  gwtest::Subscriber subscriber(broker.port(), {"gw/+/state"});
  const std::string config =
      site.Write(SpoolConfig(site, broker.url(), disk + "/spool.db"));
  GatewayProcess gateway({"unshare", "-m", "--propagation", "private", "sh",
                          "-c",
                          "mount -t tmpfs -o size=2m dlt645-test " + disk +
                              " && dd if=/dev/zero of=" + disk +
                              "/filler bs=1k count=1950 2>/dev/null && exec " +
                              kGateway + " -c " + config});
  auto count = [](const std::vector<gwtest::Message>& all) {
    size_t n = 0;
    for (const gwtest::Message& m : all)
      n += m.topic.find("/state") != std::string::npos;
    return n;
  };
  auto states = [&] { return count(subscriber.Messages()); };
  ASSERT_TRUE(gateway.WaitForLog("sending from memory", 0, 60000))
      << gateway.err();
  const size_t refused_at = states();
  // Five cycles' readings after the spool refused.
  ASSERT_TRUE(subscriber.WaitUntil([&](const auto& all) {
    return count(all) >= refused_at + 10;
  })) << gateway.err();
  const size_t log_at = gateway.err().size();
  ASSERT_EQ(unlink(("/proc/" + std::to_string(gateway.pid()) + "/root" + disk +
                    "/filler")
                       .c_str()),
            0)
      << strerror(errno);
  ASSERT_TRUE(gateway.WaitForLog("written again", log_at, 60000))
      << gateway.err();
  const size_t healed_at = states();
  ASSERT_TRUE(subscriber.WaitUntil([&](const auto& all) {
    return count(all) >= healed_at + 6;
  })) << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();
  ASSERT_TRUE(subscriber.Sync());
  for (int meter : {1, 2}) {
    SCOPED_TRACE("m" + std::to_string(meter));
    std::vector<std::string> times;
    for (const gwtest::Message& m : subscriber.Messages())
      if (m.topic == "gw/m" + std::to_string(meter) + "/state")
        times.push_back(
            nlohmann::json::parse(m.payload)["time"].get<std::string>());
    EXPECT_GE(times.size(), 8u);
    std::sort(times.begin(), times.end());
    EXPECT_EQ(std::unique(times.begin(), times.end()), times.end())
        << "a reading delivered twice";
  }
}

TEST(GatewaySpool, KillDuringAnOutageLosesNoReadingOfACompletedCycle) {
  Site site(2, LineKind::tcp);
  gwtest::Broker& broker = site.broker(true);
  // A session of its own: what the gateway sends while it reconnects after
  // the broker's restart waits for it.
  gwtest::Subscriber subscriber(broker.port(), {"gw/+/state"},
                                "gwtest-spool-" + std::to_string(getpid()));
  const std::string spool = site.dir().path() + "/spool.db";
  const std::string config = SpoolConfig(site, broker.url(), spool);

  auto states = [&](const std::vector<gwtest::Message>& all, int meter) {
    std::vector<int64_t> times;
    for (const gwtest::Message& m : all) {
      if (m.topic != "gw/m" + std::to_string(meter) + "/state") continue;
      times.push_back(
          Millis(nlohmann::json::parse(m.payload)["time"].get<std::string>()));
    }
    return times;
  };
  int64_t killed_at = 0, back_at = 0;
  {
    GatewayProcess& gateway = site.Start(config);
    ASSERT_TRUE(subscriber.WaitUntil([&](const auto& all) {
      return states(all, 1).size() >= 2 && states(all, 2).size() >= 2;
    })) << gateway.err();
    broker.Stop();
    std::this_thread::sleep_for(milliseconds(3 * kIntervalMs + 300));
    killed_at = NowMillis();
    EXPECT_EQ(gateway.Stop(SIGKILL), 128 + SIGKILL);
  }
  GatewayProcess& gateway = site.Start(config);
  ASSERT_TRUE(gateway.WaitForLog("spool " + spool + " holds", 0, 30000))
      << gateway.err();
  std::this_thread::sleep_for(milliseconds(2 * kIntervalMs + 300));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  back_at = NowMillis();
  // Until a reading taken after the broker came back arrives from each.
  ASSERT_TRUE(subscriber.WaitUntil([&](const auto& all) {
    for (int meter : {1, 2}) {
      const auto t = states(all, meter);
      if (t.empty() || t.back() < back_at + kIntervalMs) return false;
    }
    return true;
  })) << gateway.err();
  EXPECT_EQ(gateway.Stop(SIGTERM), 0) << gateway.err();

  const auto all = subscriber.Messages();
  for (int meter : {1, 2}) {
    SCOPED_TRACE("m" + std::to_string(meter));
    const std::vector<int64_t> times = states(all, meter);
    // In order; a message sent again after the restart (at least once) is
    // one already seen.
    std::vector<int64_t> distinct;
    size_t again = 0;
    for (int64_t t : times) {
      if (!distinct.empty() && t <= distinct.back()) {
        EXPECT_NE(std::find(distinct.begin(), distinct.end(), t),
                  distinct.end())
            << "out of order: " << t << " after " << distinct.back();
        ++again;
        continue;
      }
      distinct.push_back(t);
    }
    // Every cycle's reading: about an interval apart, but where the gateway
    // was down, and the last before the kill from the last completed cycle.
    size_t gaps = 0;
    size_t before_kill = 0;
    for (size_t i = 0; i + 1 < distinct.size(); ++i) {
      before_kill += distinct[i] < killed_at;
      const int64_t gap = distinct[i + 1] - distinct[i];
      if (distinct[i] < killed_at && distinct[i + 1] > killed_at) {
        EXPECT_LT(killed_at - distinct[i], 19 * kIntervalMs / 10)
            << "readings lost before the kill";
        continue;
      }
      if (gap >= 19 * kIntervalMs / 10) ++gaps;
      EXPECT_LT(gap, 19 * kIntervalMs / 10)
          << "a cycle lost at " << distinct[i];
    }
    EXPECT_EQ(gaps, 0u);
    // The outage: cycles taken before the kill and after the restart.
    EXPECT_GE(before_kill, 5u);
    printf(
        "m%d: %zu readings delivered (%zu before the kill), %zu sent again\n",
        meter, distinct.size(), before_kill, again);
  }
}

}  // namespace
