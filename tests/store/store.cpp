// The results store against real databases: SQLite files in temporary folders, and a PostgreSQL
// server this program starts once (tests/support/postgres.h), each case in a database of its own.
// Most cases run on both engines; the command, qv_results, is run whole as a user runs it.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/postgres.h"
#include "tests/support/run_output.h"
#include "tools/comparison/compare_records.h"
#include "tools/store/store.h"

namespace {

using nlohmann::json;

// ---- The shared server and the temporary folders -----------------------------------------------

PostgresServer* SharedServer = nullptr;
std::string SharedServerError;

// Every folder a case made, removed when the program ends.
std::vector<std::string> TemporaryFolders;

std::string temporary_folder() {
  char pattern[] = "/tmp/qv_store_test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return "";
  TemporaryFolders.push_back(pattern);
  return pattern;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0;
}

std::string fixture(const std::string& name) { return read_file(std::string(QV_STORE_RECORDS) + "/" + name); }

// Runs one statement as the server's superuser; "" or the server's message.
std::string pg_exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string problem;
  if (PQstatus(c) != CONNECTION_OK) {
    problem = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) problem = PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
  return problem;
}

std::string sqlite_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string problem;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    problem = sqlite3_errmsg(db);
  } else {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) problem = message ? message : "failed";
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return problem;
}

enum class Engine { sqlite, postgresql };

// A store of its own for one case: a file in a new folder (not made yet), or a new database.
struct FreshStore {
  std::string location;
  std::string folder;  // the SQLite file's
};

FreshStore fresh_store(Engine engine) {
  static int databases = 0;
  FreshStore fresh;
  fresh.folder = temporary_folder();
  if (engine == Engine::sqlite) {
    fresh.location = fresh.folder + "/results.sqlite";
    return fresh;
  }
  const std::string name = "case_" + std::to_string(getpid()) + "_" + std::to_string(++databases);
  const std::string problem = pg_exec(postgres_url(*SharedServer, "postgres"), "CREATE DATABASE " + name);
  EXPECT_EQ(problem, "");
  fresh.location = postgres_url(*SharedServer, name);
  return fresh;
}

// Runs raw statements on either engine: the fixtures of stores made by other programs or by
// older versions of this one.
std::string exec_on(Engine engine, const std::string& location, const std::string& sql) {
  return engine == Engine::sqlite ? sqlite_exec(location, sql) : pg_exec(location, sql);
}

// A small record of format 3 with the fields the selections look at.
json make_record(const std::string& host, const std::string& time, std::vector<double> seconds,
                 const std::optional<std::string>& tag = std::nullopt,
                 const std::string& fingerprint_id = "00000000000000aa",
                 const std::optional<std::string>& series_id = std::nullopt) {
  json r;
  r["format"] = "quorvane-result";
  r["format_version"] = 3;
  r["host"] = host;
  if (!time.empty()) r["time"] = time;
  r["runs"] = json::array();
  for (size_t i = 0; i < seconds.size(); ++i)
    r["runs"].push_back({{"run", i + 1}, {"seconds", seconds[i]}, {"line", "Result:  x"}});
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  r["summary"] = {{"runs", n}, {"median", median}, {"min", sorted.front()}, {"max", sorted.back()},
                  {"cv_percent", 0.0}};
  r["machine"] = {{"cpu_model", "test"}, {"cores", 2}};
  r["opengl"] = {{"renderer", "llvmpipe"}};
  r["tag"] = tag ? json(*tag) : json(nullptr);
  r["fingerprint_id"] = fingerprint_id;
  if (series_id) r["series_id"] = *series_id;
  return r;
}

StoreHandle open_or_fail(const std::string& location, StoreAccess access = StoreAccess::create) {
  std::string error;
  StoreHandle store = open_store(location, access, &error);
  EXPECT_TRUE(store) << error;
  return store;
}

std::vector<StoredSeries> list_all(Store* store, const Selection& selection = {}) {
  std::vector<StoredSeries> list;
  std::string error;
  EXPECT_TRUE(list_series(store, selection, &list, &error)) << error;
  return list;
}

class StoreOnBoth : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::postgresql && SharedServer == nullptr)
      GTEST_FAIL() << "no PostgreSQL server for the tests: " << SharedServerError;
  }
  Engine engine() const { return GetParam(); }
};

std::string engine_name(const testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::sqlite ? "SQLite" : "PostgreSQL";
}

// ================================================================================================
// Records in, the same records out
// ================================================================================================

TEST_P(StoreOnBoth, KeepsRecordsOfEveryFormatWholeWithTheirColumns) {
  const FreshStore fresh = fresh_store(engine());
  StoreHandle store = open_or_fail(fresh.location);
  ASSERT_TRUE(store);
  EXPECT_EQ(opened_schema_version(*store), 0);  // made new
  // Stored newest first: the list must still come oldest first.
  std::map<std::string, int64_t> ids;
  for (const char* name : {"format3.json", "format2.json", "format1.json"}) {
    Appended appended;
    std::string error;
    ASSERT_TRUE(append_record_text(store.get(), fixture(name), &appended, &error)) << name << ": " << error;
    EXPECT_TRUE(appended.added);
    ids[name] = appended.id;
  }
  const std::vector<StoredSeries> list = list_all(store.get());
  ASSERT_EQ(list.size(), 3u);

  struct Expected {
    const char* file;
    std::string time, host;
    std::optional<std::string> tag, commit, renderer, screen, fingerprint_id;
    int32_t format_version, runs;
    double median, min, max;
    std::vector<double> seconds;
  };
  const Expected expected[] = {
      // No time: first. Format 1 had no host, no commit, no screen.
      {"format1.json", "", "", std::nullopt, std::nullopt, "llvmpipe (LLVM 15.0.6, 256 bits)", std::nullopt,
       std::nullopt, 1, 3, 12.74731, 12.69238, 13.01001, {12.74731, 12.69238, 13.01001}},
      {"format2.json", "2026-12-14T00:21:14Z", "bench-a", std::nullopt, "4e944335405fc8b3608436c16a75634704c84eb8",
       "llvmpipe (LLVM 15.0.6, 256 bits)", "1280x1024x24", std::nullopt, 2, 2, 10.082395, 10.05493, 10.10986,
       {10.05493, 10.10986}},
      // The fingerprint's build commit is the program's own, not the driver tree's in "build".
      {"format3.json", "2026-12-14T09:00:00Z", "bench-b", "before-update", "5090ac9d00000000000000000000000000000000",
       "AMD Radeon (radeonsi)", "1920x1080x24", "0123456789abcdef", 3, 4, 8.475, 8.4, 8.6, {8.4, 8.5, 8.6, 8.45}},
  };
  for (size_t i = 0; i < 3; ++i) {
    const Expected& e = expected[i];
    const StoredSeries& s = list[i];
    SCOPED_TRACE(e.file);
    EXPECT_EQ(s.id, ids[e.file]);
    EXPECT_EQ(s.time, e.time);
    EXPECT_EQ(s.host, e.host);
    EXPECT_EQ(s.tag, e.tag);
    EXPECT_EQ(s.commit, e.commit);
    EXPECT_EQ(s.renderer, e.renderer);
    EXPECT_EQ(s.screen, e.screen);
    EXPECT_EQ(s.fingerprint_id, e.fingerprint_id);
    EXPECT_EQ(s.format_version, e.format_version);
    EXPECT_EQ(s.runs, e.runs);
    // Exactly: the store must not round what the record says.
    EXPECT_EQ(s.median, e.median);
    EXPECT_EQ(s.min, e.min);
    EXPECT_EQ(s.max, e.max);
    EXPECT_EQ(s.seconds, e.seconds);
    EXPECT_EQ(s.record, json::parse(fixture(e.file)));
    std::string text, error;
    bool found = false;
    ASSERT_TRUE(get_record_text(store.get(), s.id, &text, &found, &error)) << error;
    EXPECT_TRUE(found);
    EXPECT_EQ(text, fixture(e.file));  // byte for byte, as the file was
  }
  EXPECT_EQ(list[2].series_id, "3f1c2a9e-7b4d-4c2e-9a1f-0d5e6b7c8a90");
  EXPECT_EQ(list[0].series_id, derived_series_id(json::parse(fixture("format1.json"))));

  // By row id and by series id; an unknown one is not found, and is no error.
  StoredSeries one;
  bool found = false;
  std::string error;
  ASSERT_TRUE(get_series_by_series_id(store.get(), "3f1c2a9e-7b4d-4c2e-9a1f-0d5e6b7c8a90", &one, &found, &error));
  EXPECT_TRUE(found);
  EXPECT_EQ(one.id, ids["format3.json"]);
  ASSERT_TRUE(get_series(store.get(), ids["format2.json"], &one, &found, &error));
  EXPECT_TRUE(found);
  EXPECT_EQ(one.host, "bench-a");
  ASSERT_TRUE(get_series(store.get(), 987654, &one, &found, &error)) << error;
  EXPECT_FALSE(found);

  // Listed without the records: the columns alone.
  std::vector<StoredSeries> columns_only;
  ASSERT_TRUE(list_series(store.get(), {}, &columns_only, &error, false)) << error;
  ASSERT_EQ(columns_only.size(), 3u);
  EXPECT_TRUE(columns_only[1].record.is_null());
  EXPECT_EQ(columns_only[1].median, 10.082395);
  EXPECT_EQ(columns_only[1].seconds, (std::vector<double>{10.05493, 10.10986}));

  // Opened again, it is the same store, not made anew.
  store.reset();
  StoreHandle again = open_or_fail(fresh.location, StoreAccess::existing);
  ASSERT_TRUE(again);
  EXPECT_EQ(opened_schema_version(*again), store_schema_version());
  EXPECT_EQ(list_all(again.get()).size(), 3u);
}

TEST_P(StoreOnBoth, StoresASeriesOnce) {
  const json base = json::parse(fixture("format2.json"));
  json other_run = base;
  other_run["runs"][1]["seconds"] = 10.10987;
  json same_id = json::parse(fixture("format3.json"));
  json same_id_changed = same_id;
  same_id_changed["tag"] = "changed";
  struct Case {
    const char* what;
    std::string first, second;
    bool second_added;
  };
  const Case cases[] = {
      {"the same file twice", fixture("format2.json"), fixture("format2.json"), false},
      {"the same record indented otherwise", fixture("format2.json"), base.dump(7) + "\n\n", false},
      {"the same record of format 1", fixture("format1.json"), json::parse(fixture("format1.json")).dump(), false},
      {"one run's seconds differ", base.dump(2), other_run.dump(2), true},
      {"the same series id with other content", same_id.dump(2), same_id_changed.dump(2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FreshStore fresh = fresh_store(engine());
    StoreHandle store = open_or_fail(fresh.location);
    ASSERT_TRUE(store);
    Appended first, second;
    std::string error;
    ASSERT_TRUE(append_record_text(store.get(), c.first, &first, &error)) << error;
    ASSERT_TRUE(append_record_text(store.get(), c.second, &second, &error)) << error;
    EXPECT_TRUE(first.added);
    EXPECT_EQ(second.added, c.second_added);
    const std::vector<StoredSeries> list = list_all(store.get());
    ASSERT_EQ(list.size(), c.second_added ? 2u : 1u);
    if (!c.second_added) {
      EXPECT_EQ(second.id, first.id);
      std::string text;
      bool found = false;
      ASSERT_TRUE(get_record_text(store.get(), first.id, &text, &found, &error));
      EXPECT_EQ(text, c.first);  // the first one stays
    }
  }
}

TEST_P(StoreOnBoth, SelectsByHostTagTimeAndFingerprint) {
  const FreshStore fresh = fresh_store(engine());
  StoreHandle store = open_or_fail(fresh.location);
  ASSERT_TRUE(store);
  // Stored out of time order; the names say what each is.
  const std::vector<std::pair<std::string, json>> records = {
      {"a-late", make_record("alpha", "2026-12-14T12:00:00Z", {3, 4, 5}, "after", "00000000000000bb")},
      {"a-early", make_record("alpha", "2026-12-13T23:59:59Z", {2}, "before")},
      {"b-mid", make_record("beta", "2026-12-14T00:00:00Z", {6, 7}, "before")},
      {"a-untimed", make_record("alpha", "", {1}, std::nullopt)},
      {"b-late", make_record("beta", "2026-12-15T08:30:00Z", {9}, std::nullopt, "00000000000000bb")},
  };
  std::map<std::string, int64_t> id_of;
  std::map<int64_t, std::string> name_of;
  for (const auto& [name, record] : records) {
    Appended appended;
    std::string error;
    ASSERT_TRUE(append_series(store.get(), record, &appended, &error)) << error;
    id_of[name] = appended.id;
    name_of[appended.id] = name;
  }
  // A tag given when storing labels the series in place of the record's.
  {
    Appended appended;
    std::string error;
    ASSERT_TRUE(append_series(store.get(), make_record("gamma", "2026-12-16T00:00:00Z", {1}, "ignored"),
                              &appended, &error, std::string("given")));
    name_of[appended.id] = "g-given";
  }

  struct Case {
    const char* what;
    Selection selection;
    std::vector<std::string> expected;  // oldest first
  };
  const Case cases[] = {
      {"everything", {}, {"a-untimed", "a-early", "b-mid", "a-late", "b-late", "g-given"}},
      {"one host", {.host = "alpha"}, {"a-untimed", "a-early", "a-late"}},
      {"a host with none", {.host = "delta"}, {}},
      {"one tag", {.tag = "before"}, {"a-early", "b-mid"}},
      {"the tag given when storing", {.tag = "given"}, {"g-given"}},
      {"the record's tag that was overridden", {.tag = "ignored"}, {}},
      {"since a day: from its midnight on, untimed left out", {.since = "2026-12-14"}, {"b-mid", "a-late", "b-late", "g-given"}},
      {"since a time, inclusive", {.since = "2026-12-14T12:00:00Z"}, {"a-late", "b-late", "g-given"}},
      {"one fingerprint", {.fingerprint_id = "00000000000000bb"}, {"a-late", "b-late"}},
      {"host and tag together", {.host = "beta", .tag = "before"}, {"b-mid"}},
      {"host and since together", {.host = "alpha", .since = "2026-12-14"}, {"a-late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    for (const StoredSeries& s : list_all(store.get(), c.selection)) got.push_back(name_of[s.id]);
    EXPECT_EQ(got, c.expected);
  }
}

// ================================================================================================
// Schemas: older ones migrated, foreign and newer ones left alone
// ================================================================================================

// The schema as version 1 of this program made it, before the tag and the fingerprint had
// columns: how stores made then look.
std::string version_1_schema(Engine engine) {
  const bool lite = engine == Engine::sqlite;
  const std::string real = lite ? "REAL" : "DOUBLE PRECISION";
  return std::string(
             "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
             "CREATE TABLE series (") +
         (lite ? "id INTEGER PRIMARY KEY AUTOINCREMENT" : "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY") +
         ", series_id TEXT NOT NULL UNIQUE, stored_at TEXT NOT NULL, time TEXT, host TEXT,"
         " build_commit TEXT, renderer TEXT, screen TEXT, format_version INTEGER NOT NULL,"
         " runs INTEGER NOT NULL, median " + real + " NOT NULL, min " + real + " NOT NULL, max " + real +
         " NOT NULL, seconds TEXT NOT NULL, record TEXT NOT NULL);"
         "CREATE INDEX series_time ON series (time);"
         "INSERT INTO meta VALUES ('application', 'quorvane-results'), ('schema_version', '1');" +
         (lite ? "PRAGMA application_id = " + std::to_string(0x51765273) + "; PRAGMA user_version = 1;" : "");
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

TEST_P(StoreOnBoth, MigratesAnOlderSchemaAndKeepsItsSeries) {
  const FreshStore fresh = fresh_store(engine());
  const std::string record = fixture("format3.json");
  ASSERT_EQ(exec_on(engine(), fresh.location,
                    version_1_schema(engine()) +
                        "INSERT INTO series (series_id, stored_at, time, host, format_version, runs, median, min, max,"
                        " seconds, record) VALUES ('3f1c2a9e-7b4d-4c2e-9a1f-0d5e6b7c8a90', '2026-12-14T09:01:00Z',"
                        " '2026-12-14T09:00:00Z', 'bench-b', 3, 4, 8.475, 8.4, 8.6, '[8.4,8.5,8.6,8.45]', " +
                        quoted(record) + ");"),
            "");
  StoreHandle store = open_or_fail(fresh.location);
  ASSERT_TRUE(store);
  EXPECT_EQ(opened_schema_version(*store), 1);
  std::vector<StoredSeries> list = list_all(store.get());
  ASSERT_EQ(list.size(), 1u);
  // The new columns were filled from the record stored before.
  EXPECT_EQ(list[0].tag, "before-update");
  EXPECT_EQ(list[0].fingerprint_id, "0123456789abcdef");
  EXPECT_EQ(list_all(store.get(), {.tag = "before-update"}).size(), 1u);
  // And it is still the one series: importing it again adds nothing.
  Appended appended;
  std::string error;
  ASSERT_TRUE(append_record_text(store.get(), record, &appended, &error)) << error;
  EXPECT_FALSE(appended.added);
  EXPECT_EQ(appended.id, list[0].id);
  store.reset();
  StoreHandle again = open_or_fail(fresh.location);
  ASSERT_TRUE(again);
  EXPECT_EQ(opened_schema_version(*again), store_schema_version());
}

TEST_P(StoreOnBoth, RefusesAStoreNotOursOrNewerAndLeavesItAlone) {
  struct Case {
    const char* what;
    std::string setup;
    std::string message;
  };
  const bool lite = engine() == Engine::sqlite;
  const Case cases[] = {
      {"another application's table of that name", "CREATE TABLE series (x INTEGER); INSERT INTO series VALUES (7);",
       "not a Quorvane results store"},
      {"a meta table of another application",
       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO meta VALUES ('application', 'other');" +
           (lite ? "PRAGMA application_id = " + std::to_string(0x51765273) + ";" : ""),
       "not a Quorvane results store"},
      {"a schema newer than this program's",
       version_1_schema(engine()) + "UPDATE meta SET value = '99' WHERE key = 'schema_version';",
       "its schema version 99 is newer than this program knows (" + std::to_string(store_schema_version()) + ")"},
  };
  if (lite) {
    // Another application's SQLite file, whatever its tables are called.
    const FreshStore fresh = fresh_store(engine());
    ASSERT_EQ(sqlite_exec(fresh.location, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine');"), "");
    const std::string before = read_file(fresh.location);
    std::string error;
    EXPECT_FALSE(open_store(fresh.location, StoreAccess::create, &error));
    EXPECT_EQ(error, "store '" + fresh.location + "': not a Quorvane results store (an SQLite database of another "
                                               "application); it was left as it is");
    EXPECT_EQ(read_file(fresh.location), before);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FreshStore fresh = fresh_store(engine());
    ASSERT_EQ(exec_on(engine(), fresh.location, c.setup), "");
    const std::string before_file = lite ? read_file(fresh.location) : "";
    for (StoreAccess access : {StoreAccess::create, StoreAccess::existing}) {
      std::string error;
      EXPECT_FALSE(open_store(fresh.location, access, &error));
      EXPECT_EQ(error.rfind("store '" + store_display_name(fresh.location) + "': ", 0), 0u) << error;
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    if (lite) {
      EXPECT_EQ(read_file(fresh.location), before_file);  // not one byte changed
      EXPECT_FALSE(exists(fresh.location + "-wal"));
    } else {
      // Nothing added: the foreign tables are the database's only ones.
      PGconn* c2 = PQconnectdb(fresh.location.c_str());
      PGresult* r = PQexec(c2, "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'");
      const std::string tables = PQgetvalue(r, 0, 0);
      PQclear(r);
      PQfinish(c2);
      EXPECT_TRUE(tables == "series" || tables == "meta" || tables == "meta,series") << tables;
    }
  }
}

// ================================================================================================
// Many writers at once
// ================================================================================================

TEST_P(StoreOnBoth, ManyWritersAtOnceLoseAndDoubleNothing) {
  const FreshStore fresh = fresh_store(engine());
  constexpr int Writers = 4, Own = 250, Shared = 20;
  // Every writer also stores the same few series: each of those must end up there once.
  const auto record_of = [](int writer, int i) {
    const std::string id = writer < 0 ? "shared-" + std::to_string(i)
                                      : "writer-" + std::to_string(writer) + "-" + std::to_string(i);
    return make_record("host-" + std::to_string(writer), "2026-12-14T10:00:00Z", {1.0 + i}, std::nullopt,
                       "00000000000000aa", id);
  };
  std::vector<pid_t> children;
  // They start together on a store that does not exist yet: its making is raced too.
  for (int w = 0; w < Writers; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string error;
      StoreHandle store = open_store(fresh.location, StoreAccess::create, &error);
      if (!store) {
        std::fprintf(stderr, "writer %d: %s\n", w, error.c_str());
        _exit(1);
      }
      for (int i = 0; i < Own + Shared; ++i) {
        Appended appended;
        const json record = i < Own ? record_of(w, i) : record_of(-1, i - Own);
        if (!append_series(store.get(), record, &appended, &error)) {
          std::fprintf(stderr, "writer %d: %s\n", w, error.c_str());
          _exit(1);
        }
      }
      store.reset();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  StoreHandle store = open_or_fail(fresh.location);
  ASSERT_TRUE(store);
  std::multiset<std::string> stored;
  std::vector<StoredSeries> list;
  std::string error;
  ASSERT_TRUE(list_series(store.get(), {}, &list, &error, false)) << error;
  for (const StoredSeries& s : list) stored.insert(s.series_id);
  std::multiset<std::string> expected;
  for (int w = 0; w < Writers; ++w)
    for (int i = 0; i < Own; ++i) expected.insert(record_of(w, i)["series_id"].get<std::string>());
  for (int i = 0; i < Shared; ++i) expected.insert("shared-" + std::to_string(i));
  EXPECT_EQ(stored.size(), static_cast<size_t>(Writers * Own + Shared));
  EXPECT_TRUE(stored == expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreOnBoth, testing::Values(Engine::sqlite, Engine::postgresql), engine_name);

// ================================================================================================
// What goes wrong with a store, in one line
// ================================================================================================

TEST(StoreSqlite, RefusesPathsAndFilesItCannotUse) {
  const std::string folder = temporary_folder();
  write_text(folder + "/notes.txt", "these are my notes, not a database\n");
  write_text(folder + "/plain", "x");
  // A real SQLite header with nothing sound behind it.
  std::string torn = "SQLite format 3";
  torn.push_back('\0');
  torn += std::string(84, '\x7f') + std::string(4000, 'z');
  write_text(folder + "/torn.sqlite", torn);
  mkdir((folder + "/a-folder").c_str(), 0755);
  struct Case {
    const char* what;
    std::string path;
    StoreAccess access;
    std::string message;
  };
  const Case cases[] = {
      {"not an SQLite file", folder + "/notes.txt", StoreAccess::create, "not an SQLite database; it was left as it is"},
      {"an SQLite header over garbage", folder + "/torn.sqlite", StoreAccess::create, ""},
      {"a folder", folder + "/a-folder", StoreAccess::create, "it is a folder, not an SQLite file"},
      {"a path through a file", folder + "/plain/results.sqlite", StoreAccess::create,
       "cannot make the folder '" + folder + "/plain': Not a directory"},
      {"nothing there to read", folder + "/none.sqlite", StoreAccess::existing,
       "no such file (nothing has been stored there)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = read_file(c.path);
    std::string error;
    StoreHandle store = open_store(c.path, c.access, &error);
    if (store) {
      // A torn file may open; then its first use fails, in one line.
      Appended appended;
      EXPECT_FALSE(append_series(store.get(), make_record("h", "", {1}), &appended, &error));
    }
    EXPECT_EQ(error.rfind("store '" + c.path + "': ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    if (!c.message.empty()) {
      EXPECT_EQ(error, "store '" + c.path + "': " + c.message);
    }
    EXPECT_EQ(read_file(c.path), before);
  }
  EXPECT_FALSE(exists(folder + "/none.sqlite"));
}

TEST(StoreSqlite, MakesItsFoldersOnFirstUse) {
  const std::string path = temporary_folder() + "/data/quorvane/results.sqlite";
  StoreHandle store = open_or_fail(path);
  ASSERT_TRUE(store);
  Appended appended;
  std::string error;
  EXPECT_TRUE(append_series(store.get(), make_record("h", "", {1}), &appended, &error)) << error;
  EXPECT_TRUE(exists(path));
}

TEST(StoreSqlite, AWriterHeldUpBeyondTheTimeoutFailsAndStoresNothing) {
  const std::string path = temporary_folder() + "/results.sqlite";
  {
    StoreHandle store = open_or_fail(path);
    ASSERT_TRUE(store);
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string error;
  StoreHandle store = open_store(path, StoreAccess::create, &error, 300);
  bool appended_ok = false;
  if (store) {
    Appended appended;
    appended_ok = append_series(store.get(), make_record("h", "", {1}), &appended, &error);
  }
  EXPECT_FALSE(appended_ok);
  EXPECT_EQ(error.rfind("store '" + path + "': the database is locked by another writer (waited 0.3 s)", 0), 0u)
      << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  // Once the other writer is done, the same store takes the series.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  StoreHandle later = open_or_fail(path);
  ASSERT_TRUE(later);
  EXPECT_EQ(list_all(later.get()).size(), 0u);
  Appended appended;
  EXPECT_TRUE(append_series(later.get(), make_record("h", "", {1}), &appended, &error)) << error;
}

TEST(StorePostgres, ServersThatCannotBeReachedOrRefuseTheLogin) {
  ASSERT_NE(SharedServer, nullptr) << SharedServerError;
  const PostgresServer& server = *SharedServer;
  ASSERT_EQ(pg_exec(postgres_url(server, "postgres"),
                    "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'guarded') THEN "
                    "CREATE ROLE guarded LOGIN PASSWORD '" + std::string(GuardedPassword) + "'; END IF; END $$"),
            "");
  const FreshStore fresh = fresh_store(Engine::postgresql);
  ASSERT_EQ(pg_exec(fresh.location, "GRANT ALL ON SCHEMA public TO guarded"), "");
  const std::string database = fresh.location.substr(fresh.location.find("@/") + 2, fresh.location.find('?') - fresh.location.find("@/") - 2);
  PostgresServer nowhere = server;
  nowhere.folder = server.folder + "/no-server-here";
  struct Case {
    const char* what;
    std::string url;
    std::string message;  // a part of the reason
  };
  const Case cases[] = {
      {"no server on that socket", postgres_url(nowhere, database), "cannot connect: connection to server on socket"},
      {"a wrong password", postgres_url(server, database, GuardedRole, "not-the-password"),
       "password authentication failed for user \"guarded\""},
      {"the password in the query", postgres_url(server, database, GuardedRole) + "&password=wrong-" + GuardedPassword,
       "password authentication failed"},
      {"no password at all", postgres_url(server, database, GuardedRole), "cannot connect"},
      {"no such database", postgres_url(server, "no_such_database"), "database \"no_such_database\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(open_store(c.url, StoreAccess::create, &error, 3000));
    EXPECT_EQ(error.rfind("store '" + store_display_name(c.url) + "': cannot connect: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find("not-the-password"), std::string::npos) << error;
    EXPECT_EQ(error.find(GuardedPassword), std::string::npos) << error;
  }
  // The right password lets the same role in: the refusals above were the password's.
  std::string error;
  StoreHandle store = open_store(postgres_url(server, database, GuardedRole, GuardedPassword),
                                 StoreAccess::create, &error);
  EXPECT_TRUE(store) << error;
}

// ================================================================================================
// Names, and what a record must hold
// ================================================================================================

TEST(StoreNames, PasswordsAreMaskedAndPathsShownAsGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/a/results.sqlite", "/home/a/results.sqlite"},
      {"relative:colon@at.sqlite", "relative:colon@at.sqlite"},
      {"postgresql://bench@db.example/results", "postgresql://bench@db.example/results"},
      {"postgresql://bench:s3cret@db.example:5433/results", "postgresql://bench:***@db.example:5433/results"},
      {"postgres://bench:p@ss:w0rd@db/results", "postgres://bench:***@db/results"},
      {"postgresql://bench:@db/results", "postgresql://bench:***@db/results"},
      {"postgresql:///results?host=/tmp/x&password=s3cret&port=5", "postgresql:///results?host=/tmp/x&password=***&port=5"},
      {"postgresql://u:a@/r?password=b", "postgresql://u:***@/r?password=***"},
      {"postgresql://db/results?sslmode=require", "postgresql://db/results?sslmode=require"},
  };
  for (const auto& [location, shown] : cases) EXPECT_EQ(store_display_name(location), shown) << location;
}

TEST(StoreNames, TheDefaultStoreFollowsTheEnvironment) {
  struct Case {
    const char* store;  // nullptr: unset
    const char* data_home;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/x/y.sqlite", "/d", "/h", "/x/y.sqlite"},
      {"postgresql://db/r", nullptr, "/h", "postgresql://db/r"},
      {"", "/d", "/h", "/d/quorvane/results.sqlite"},
      {nullptr, "/d", "/h", "/d/quorvane/results.sqlite"},
      {nullptr, nullptr, "/h", "/h/.local/share/quorvane/results.sqlite"},
      // A relative XDG_DATA_HOME is invalid and ignored.
      {nullptr, "relative", "/h", "/h/.local/share/quorvane/results.sqlite"},
  };
  const auto set = [](const char* name, const char* value) {
    if (value == nullptr) unsetenv(name);
    else setenv(name, value, 1);
  };
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home != nullptr ? saved_home : "";
  for (const Case& c : cases) {
    set("QUORVANE_STORE", c.store);
    set("XDG_DATA_HOME", c.data_home);
    set("HOME", c.home);
    EXPECT_EQ(default_store_spec(), c.expected);
  }
  unsetenv("QUORVANE_STORE");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", home.c_str(), 1);
}

TEST(StoreColumns, RefusesWhatIsNotARecord) {
  const json good = json::parse(fixture("format2.json"));
  const auto changed = [&](const std::function<void(json&)>& change) {
    json r = good;
    change(r);
    return r;
  };
  const std::pair<json, std::string> cases[] = {
      {json::array(), "not a JSON object"},
      {changed([](json& r) { r["format"] = "other-result"; }), "its format is not quorvane-result"},
      {changed([](json& r) { r["format_version"] = "2"; }), "its format_version is not a version number"},
      {changed([](json& r) { r.erase("summary"); }), "no summary"},
      {changed([](json& r) { r["summary"]["runs"] = 2.5; }), "no summary runs"},
      {changed([](json& r) { r["summary"].erase("median"); }), "no summary median"},
      {changed([](json& r) { r["summary"]["runs"] = 3; }), "its summary does not count its runs"},
      {changed([](json& r) { r["summary"]["runs"] = 0; r["runs"] = json::array(); }), "its summary does not count its runs"},
      {changed([](json& r) { r["summary"]["min"] = 11.0; }), "its summary is out of order"},
      {changed([](json& r) { r["runs"][1].erase("seconds"); }), "a run without seconds"},
      {changed([](json& r) { r.erase("runs"); }), "no list of runs"},
  };
  for (const auto& [record, why] : cases) {
    SeriesColumns columns;
    std::string error;
    EXPECT_FALSE(series_columns(record, &columns, &error)) << why;
    EXPECT_EQ(error, "not a Quorvane result record (" + why + ")");
  }
  // A newer format than this program knows is still a record: it is kept whole.
  SeriesColumns columns;
  std::string error;
  EXPECT_TRUE(series_columns(changed([](json& r) { r["format_version"] = 7; }), &columns, &error)) << error;
  EXPECT_EQ(columns.format_version, 7);
}

// ================================================================================================
// The command, whole
// ================================================================================================

using Ran = Outcome;

// Runs qv_results with the arguments, with no QUORVANE_STORE unless `store_variable` gives one.
Ran results(const std::vector<std::string>& arguments, const std::string& store_variable = "") {
  const std::string folder = temporary_folder();
  return run_to_files(QV_RESULTS_BINARY, "results", arguments, folder + "/out", folder + "/err", [&] {
    if (store_variable.empty()) unsetenv("QUORVANE_STORE");
    else setenv("QUORVANE_STORE", store_variable.c_str(), 1);
    // The default store must never be the user's own.
    setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    return true;
  });
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(ResultsCommand, ImportsListsAndExportsRecordsThatCompareReads) {
  const std::string folder = temporary_folder();
  const std::string store = folder + "/store/results.sqlite";
  std::vector<std::string> files;
  for (const char* name : {"format1.json", "format2.json", "format3.json"}) {
    files.push_back(folder + "/" + name);
    write_text(files.back(), fixture(name));
  }
  Ran ran = results({"--store", store, "import", files[0], files[1], files[2], files[1]});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, files[0] + ": stored as series 1\n" + files[1] + ": stored as series 2\n" + files[2] +
                         ": stored as series 3\n" + files[1] + ": already stored as series 2\n");
  // The store named by the environment, as tools/run would find it.
  ran = results({"list"}, store);
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "| id | time | host | tag | commit | renderer | runs | median (s) | range (s) |\n"
            "|---:|---|---|---|---|---|---:|---:|---|\n"
            "| 1 | unknown | unknown |  |  | llvmpipe (LLVM 15.0.6, 256 bits) | 3 | 12.74731 | 12.69238\u201313.01001 |\n"
            "| 2 | 2026-12-14T00:21:14Z | bench-a |  | 4e94433540 | llvmpipe (LLVM 15.0.6, 256 bits) | 2 | 10.08239 | 10.05493\u201310.10986 |\n"
            "| 3 | 2026-12-14T09:00:00Z | bench-b | before-update | 5090ac9d00 | AMD Radeon (radeonsi) | 4 | 8.475 | 8.4\u20138.6 |\n");
  ran = results({"list", "--store", store, "--since", "2026-12-14T01:00:00Z", "--format", "csv"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "id,series_id,time,host,tag,commit,renderer,runs,median,min,max\r\n"
            "3,3f1c2a9e-7b4d-4c2e-9a1f-0d5e6b7c8a90,2026-12-14T09:00:00Z,bench-b,before-update,"
            "5090ac9d00000000000000000000000000000000,AMD Radeon (radeonsi),4,8.475,8.4,8.6\r\n");
  ran = results({"--store=" + store, "list", "--host", "bench-a", "--format=json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const json listed = json::parse(ran.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], 2);
  EXPECT_EQ(listed[0]["median"], 10.082395);
  EXPECT_EQ(listed[0]["tag"], nullptr);
  EXPECT_EQ(listed[0]["screen"], "1280x1024x24");
  ran = results({"--store", store, "list", "--tag", "nothing-has-it"});
  ASSERT_EQ(ran.code, 0);
  EXPECT_EQ(lines_of(ran.out).size(), 2u);  // the header alone

  // Back out, by number and by series id: the files as they came in, and compare reads them.
  const std::string out = folder + "/out";
  mkdir(out.c_str(), 0755);
  ran = results({"--store", store, "export", "1", "3f1c2a9e-7b4d-4c2e-9a1f-0d5e6b7c8a90", "2", "-o", out});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, out + "/series-1.json\n" + out + "/series-3.json\n" + out + "/series-2.json\n");
  for (int i = 1; i <= 3; ++i) {
    const std::string exported = out + "/series-" + std::to_string(i) + ".json";
    EXPECT_EQ(read_file(exported), fixture("format" + std::to_string(i) + ".json"));
    ComparedRecord record;
    std::string error;
    EXPECT_TRUE(load_compared_record(exported, &record, &error)) << error;
  }
}

// Texts from records are escaped for the format they land in: a '|' would split a markdown row, a
// leading '=' would run as a spreadsheet formula, a control character would act on the terminal.
TEST(ResultsCommand, ListEscapesWhatRecordsSay) {
  const std::string folder = temporary_folder();
  const std::string store = folder + "/results.sqlite";
  json record = make_record("a|b\x1b[31m", "2026-12-14T10:00:00Z", {1.5}, "=cmd()");
  write_text(folder + "/r.json", record.dump());
  ASSERT_EQ(results({"--store", store, "import", folder + "/r.json"}).code, 0);
  Ran ran = results({"--store", store, "list"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("| a\\|b\uFFFD\\[31m | =cmd() |"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find('\x1b'), std::string::npos);
  ran = results({"--store", store, "list", "--format", "csv"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find(",'=cmd(),"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find('\x1b'), std::string::npos);
  ran = results({"--store", store, "list", "--format", "json"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(json::parse(ran.out)[0]["host"], "a|b\x1b[31m");  // JSON says it exactly, escaped
}

TEST(ResultsCommand, ExportWritesAllOrNothing) {
  const std::string folder = temporary_folder();
  const std::string store = folder + "/results.sqlite";
  write_text(folder + "/a.json", fixture("format2.json"));
  ASSERT_EQ(results({"--store", store, "import", folder + "/a.json"}).code, 0);
  const std::string out = folder + "/out";
  mkdir(out.c_str(), 0755);
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {"an unknown number among known ones", {"export", "1", "42", "-o", out},
       "store '" + store + "': no series '42'; nothing was written"},
      {"an unknown series id", {"export", "1", "no-such-series", "-o", out},
       "store '" + store + "': no series 'no-such-series'; nothing was written"},
      {"a folder that is not there", {"export", "1", "-o", folder + "/missing"},
       "cannot write '" + folder + "/missing/series-1.json': No such file or directory; nothing was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = {"--store", store};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Ran ran = results(arguments);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "results: " + c.message + "\n");
    EXPECT_FALSE(exists(out + "/series-1.json"));
  }
}

TEST(ResultsCommand, BadUsageIsRefusedBeforeTheStoreIsTouched) {
  const std::string folder = temporary_folder();
  const std::string store = folder + "/results.sqlite";
  write_text(folder + "/notes.txt", "not json");
  write_text(folder + "/array.json", "[1, 2]");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no command (results --help lists them)"},
      {{"--store", store}, "no command (results --help lists them)"},
      {{"--store"}, "--store needs a value (results --help lists the options)"},
      {{"--colour", "list"}, "unknown option '--colour' (results --help lists the options)"},
      {{"lsit"}, "unknown command 'lsit' (results --help lists them)"},
      {{"list", "--format", "xml"}, "--format is markdown, csv or json, not 'xml'"},
      {{"list", "--since", "2026-13-01"}, "--since needs a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM:SSZ, not '2026-13-01'"},
      {{"list", "--since", "yesterday"}, "--since needs a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM:SSZ, not 'yesterday'"},
      {{"list", "--host"}, "--host needs a value"},
      {{"list", "extra"}, "list takes no argument 'extra'"},
      {{"list", "--lock-timeout", "soon"}, "--lock-timeout needs seconds from 0 to 3600, not 'soon'"},
      {{"import"}, "import needs at least one record file"},
      {{"import", folder + "/missing.json"}, "cannot read '" + folder + "/missing.json': No such file or directory"},
      {{"import", folder + "/notes.txt"}, "'" + folder + "/notes.txt' is not JSON"},
      {{"import", std::string(QV_STORE_RECORDS) + "/format2.json", folder + "/array.json"},
       "'" + folder + "/array.json' is not a Quorvane result record (not a JSON object)"},
      {{"export"}, "export needs at least one series (its number, or its series id)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    if (std::find(arguments.begin(), arguments.end(), "--store") == arguments.end())
      arguments.insert(arguments.begin(), {"--store", store});
    const Ran ran = results(arguments);
    EXPECT_EQ(ran.code, 2) << c.message;
    EXPECT_EQ(ran.err, "results: " + c.message + "\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(exists(store)) << c.message;  // nothing made, nothing stored
  }
}

TEST(ResultsCommand, StoreProblemsEndInOneLineNamingTheStore) {
  ASSERT_NE(SharedServer, nullptr) << SharedServerError;
  const std::string folder = temporary_folder();
  const std::string record = folder + "/a.json";
  write_text(record, fixture("format2.json"));
  write_text(folder + "/plain", "x");
  write_text(folder + "/notes.sqlite", "my notes\n");
  const std::string foreign = folder + "/foreign.sqlite", newer = folder + "/newer.sqlite", locked = folder + "/locked.sqlite";
  ASSERT_EQ(sqlite_exec(foreign, "CREATE TABLE notes (text TEXT)"), "");
  ASSERT_EQ(sqlite_exec(newer, version_1_schema(Engine::sqlite) + "UPDATE meta SET value = '3' WHERE key = 'schema_version';"), "");
  ASSERT_EQ(results({"--store", locked, "import", record}).code, 0);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(locked.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  PostgresServer nowhere = *SharedServer;
  nowhere.folder = SharedServer->folder + "/no-server-here";
  const std::string refused = postgres_url(*SharedServer, "postgres", GuardedRole, "Wrong-" + std::string(GuardedPassword));
  ASSERT_EQ(pg_exec(postgres_url(*SharedServer, "postgres"),
                    "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'guarded') THEN "
                    "CREATE ROLE guarded LOGIN PASSWORD '" + std::string(GuardedPassword) + "'; END IF; END $$"),
            "");
  struct Case {
    const char* what;
    std::string store;
    std::string problem;  // what the line says after the store's name
    bool reads_fail = true;  // a writer's lock holds up writers; readers go on
  };
  const Case cases[] = {
      {"a path that cannot be written", folder + "/plain/results.sqlite", ""},
      {"a file that is not an SQLite database", folder + "/notes.sqlite", "not an SQLite database; it was left as it is"},
      {"another application's SQLite database", foreign,
       "not a Quorvane results store (an SQLite database of another application); it was left as it is"},
      {"a schema newer than this program knows", newer,
       "its schema version 3 is newer than this program knows (" + std::to_string(store_schema_version()) + "); it was left as it is"},
      {"a database locked by another writer", locked, "the database is locked by another writer (waited 0.3 s)", false},
      {"a server that cannot be reached", postgres_url(nowhere, "results"), "cannot connect: connection to server on socket"},
      {"a server that refuses the login", refused, "cannot connect: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = is_postgresql_spec(c.store) ? "" : read_file(c.store);
    std::vector<std::vector<std::string>> commands = {{"import", record}};
    if (c.reads_fail) commands.push_back({"list"});
    for (const std::vector<std::string>& command : commands) {
      std::vector<std::string> arguments = {"--store", c.store, "--lock-timeout", "0.3"};
      arguments.insert(arguments.end(), command.begin(), command.end());
      const Ran ran = results(arguments);
      EXPECT_EQ(ran.code, 1) << command[0];
      const std::string start = "results: store '" + store_display_name(c.store) + "': ";
      EXPECT_EQ(ran.err.rfind(start + c.problem, 0), 0u) << ran.err;
      EXPECT_EQ(lines_of(ran.err).size(), 1u) << ran.err;
      EXPECT_EQ(ran.err.find(GuardedPassword), std::string::npos) << ran.err;
      EXPECT_EQ(ran.out, "");
      if (!is_postgresql_spec(c.store)) {
        EXPECT_EQ(read_file(c.store), before);
      }
    }
  }
  EXPECT_NE(store_display_name(refused).find("***"), std::string::npos);
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

}  // namespace

// One server for the whole program, started before the first case and stopped after the last.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  PostgresServer server;
  if (postgres_start(&server, &SharedServerError)) SharedServer = &server;
  const int result = RUN_ALL_TESTS();
  if (SharedServer != nullptr) postgres_stop(&server);
  for (const std::string& folder : TemporaryFolders) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return result;
}
