// The results store's costs at the size of a long history: 10,000 series appended one transaction
// each (as tools/run and tools/results import append them: the record's text parsed, its columns
// taken, the row written), then listed, into an SQLite file and into a local PostgreSQL server
// (started here, on a Unix socket, syncing to disk as shipped).
//
// The appends run once each (Iterations(1)): a second round would find every series stored and
// write nothing. The figures depend on the disk's syncs and on the machine's load: read them with
// the load that bench prints beside them.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/postgres.h"
#include "tools/store/store.h"

namespace {

// Each append run writes this many series, and both append benchmarks report it as their series
// counter.
constexpr int SeriesCount = 10000;

// Set by main only when postgres_start succeeds, and it points at main's local server, so it is
// valid only while the benchmarks run; while it is null, BM_AppendPostgres skips with ServerError.
PostgresServer* Server = nullptr;
std::string ServerError;
// Temporary folders made by new_sqlite_store; main removes them with their contents after
// benchmark::Shutdown.
std::vector<std::string> Folders;

// A record of the size tools/run writes for five runs (about 3 KB), each with its own series id.
std::vector<std::string> make_records() {
  std::vector<std::string> texts;
  texts.reserve(SeriesCount);
  for (int i = 0; i < SeriesCount; ++i) {
    nlohmann::json r;
    r["format"] = "quorvane-result";
    r["format_version"] = 3;
    r["series_id"] = "bench-" + std::to_string(i);
    char time[32];
    // The time fields step at different rates, so neighbouring records differ: the minute changes
    // with every record, the hour every 60, the day every 30 and the month every 900.
    std::snprintf(time, sizeof time, "2026-%02d-%02dT%02d:%02d:00Z", 1 + i / 900 % 12, 1 + i / 30 % 28, i / 60 % 24,
                  i % 60);
    r["time"] = time;
    r["host"] = "host-" + std::to_string(i % 40);
    // Every hundredth record carries a release tag and the rest a JSON null, so both forms are
    // appended: records 0, 100, …, 9900 give 100 tagged series.
    r["tag"] = i % 100 == 0 ? nlohmann::json("release-" + std::to_string(i / 100)) : nlohmann::json(nullptr);
    r["fingerprint_id"] = "00000000000000" + std::to_string(10 + i % 40);
    r["build"] = {{"commit", "4e944335405fc8b3608436c16a75634704c84eb8"}, {"compiler", "GNU 12.2.0"},
                  {"build_type", "Release"}, {"flags", "-O2 -DNDEBUG -Wall -Wextra -Werror -march=native"}};
    r["machine"] = {{"cpu_model", "AMD EPYC"}, {"cores", 2}, {"kernel", "Linux 6.1 #1 SMP PREEMPT_DYNAMIC x86_64"},
                    {"memory_bytes", 25275977728LL}, {"cpu_mhz", 2096.021}, {"cpu_governor", nullptr}};
    r["opengl"] = {{"vendor", "Mesa/X.org"}, {"renderer", "llvmpipe (LLVM 15.0.6, 256 bits)"},
                   {"version", "4.5 (Compatibility Profile) Mesa 22.3.6"}, {"swap_interval", nullptr}};
    r["screen"] = {{"width", 1280}, {"height", 1024}, {"depth", 24}};
    r["runs"] = nlohmann::json::array();
    std::vector<double> seconds;
    for (int run = 0; run < 5; ++run) {
      // Run times fall between 12.00 and 12.99 seconds: for i = 3 and run 1, (21 + 13) % 100 = 34
      // gives 12.34.
      const double s = 12.0 + (i * 7 + run * 13) % 100 / 100.0;
      seconds.push_back(s);
      r["runs"].push_back({{"run", run + 1}, {"seconds", s}, {"line", "Result:  " + std::to_string(s)},
                           {"wall_seconds", s + 1.5}, {"program_cpu_seconds", s * 0.5},
                           {"driver_cpu_seconds", 0.05}, {"others_cpu_seconds", 0.2},
                           {"others_share_of_a_core", 0.01}, {"other_programs", nlohmann::json::array()}});
    }
    // After sorting the five times, index 2 is the median and indexes 0 and 4 are the minimum and
    // maximum written to the summary.
    std::sort(seconds.begin(), seconds.end());
    r["summary"] = {{"runs", 5}, {"median", seconds[2]}, {"min", seconds[0]}, {"max", seconds[4]},
                    {"cv_percent", 1.5}};
    r["warnings"] = nlohmann::json::array();
    // The indented dump with its trailing newline is the text handed to append_record_text, so its
    // size is part of the measured cost.
    texts.push_back(r.dump(2) + "\n");
  }
  return texts;
}

// Built on the first call only; main calls this before any benchmark, so generating the records is
// never timed.
const std::vector<std::string>& records() {
  static const std::vector<std::string> texts = make_records();
  return texts;
}

std::string new_sqlite_store() {
  char pattern[] = "/tmp/qv_bench_store.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern names the new folder afterwards; on failure
  // the location is empty.
  if (mkdtemp(pattern) == nullptr) return "";
  Folders.push_back(pattern);
  return std::string(pattern) + "/results.sqlite";
}

std::string new_postgres_store() {
  // Each call makes a new database (bench_1, bench_2, …) through the server's postgres database,
  // so an append never meets series stored by an earlier one.
  static int count = 0;
  const std::string name = "bench_" + std::to_string(++count);
  PGconn* admin = PQconnectdb(postgres_url(*Server, "postgres").c_str());
  bool made = false;
  if (PQstatus(admin) == CONNECTION_OK) {
    PGresult* result = PQexec(admin, ("CREATE DATABASE " + name).c_str());
    made = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
  }
  PQfinish(admin);
  // An empty URL tells BM_AppendPostgres that the database could not be made; the admin connection
  // is finished in either case.
  return made ? postgres_url(*Server, name) : "";
}

void append_all(benchmark::State& state, const std::string& location) {
  const std::vector<std::string>& texts = records();
  for (auto _ : state) {
    std::string error;
    StoreHandle store = open_store(location, StoreAccess::create, &error);
    if (!store) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (const std::string& text : texts) {
      Appended appended;
      // A record reported as not added stops the run even without error text, with its own
      // message, since every series must be written.
      if (!append_record_text(store.get(), text, &appended, &error) || !appended.added) {
        state.SkipWithError(error.empty() ? "a series was not added" : error.c_str());
        return;
      }
    }
  }
  state.counters["series"] = SeriesCount;
  // kIsRate divides the count by the run's time, giving series appended per second.
  state.counters["series_per_s"] = benchmark::Counter(SeriesCount, benchmark::Counter::kIsRate);
}

// The stores the appends filled, for the lists.
std::string SqliteFilled, PostgresFilled;

// The store is opened once, outside the timed loop, so only list_series is measured; whole is
// passed through to it.
void list_all(benchmark::State& state, const std::string& location, bool whole) {
  // An empty location means the matching append benchmark did not run first or could not make its
  // store.
  if (location.empty()) {
    state.SkipWithError("the append benchmark did not fill a store");
    return;
  }
  std::string error;
  StoreHandle store = open_store(location, StoreAccess::existing, &error);
  if (!store) {
    state.SkipWithError(error.c_str());
    return;
  }
  size_t count = 0;
  for (auto _ : state) {
    std::vector<StoredSeries> list;
    if (!list_series(store.get(), {}, &list, &error, whole)) {
      state.SkipWithError(error.c_str());
      return;
    }
    count = list.size();
  }
  // Taken from the last iteration; after a full append it equals SeriesCount.
  state.counters["series"] = static_cast<double>(count);
}

void BM_AppendSqlite(benchmark::State& state) {
  // Stored before appending, so the SQLite list benchmarks open this file even if the append stops
  // early.
  SqliteFilled = new_sqlite_store();
  append_all(state, SqliteFilled);
}
void BM_ListSqlite(benchmark::State& state) { list_all(state, SqliteFilled, false); }
void BM_ListSqliteWholeRecords(benchmark::State& state) { list_all(state, SqliteFilled, true); }

void BM_AppendPostgres(benchmark::State& state) {
  if (Server == nullptr) {
    state.SkipWithError(("no PostgreSQL server: " + ServerError).c_str());
    return;
  }
  PostgresFilled = new_postgres_store();
  if (PostgresFilled.empty()) {
    state.SkipWithError("cannot make the database");
    return;
  }
  append_all(state, PostgresFilled);
}
void BM_ListPostgres(benchmark::State& state) { list_all(state, PostgresFilled, false); }

BENCHMARK(BM_AppendSqlite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListSqliteWholeRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppendPostgres)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  records();  // made before anything is timed
  PostgresServer server;
  server.durable = true;
  // If the server fails to start, Server stays null and the error text is kept for the PostgreSQL
  // append's skip message; the SQLite benchmarks still run.
  if (postgres_start(&server, &ServerError)) Server = &server;
  double load[3] = {0, 0, 0};
  // The load is printed only when getloadavg returns all three averages.
  if (getloadavg(load, 3) == 3) std::fprintf(stderr, "load average before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  benchmark::RunSpecifiedBenchmarks();
  if (getloadavg(load, 3) == 3) std::fprintf(stderr, "load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  benchmark::Shutdown();
  // The server is stopped after benchmark::Shutdown and before its object on main's stack goes
  // away.
  if (Server != nullptr) postgres_stop(&server);
  for (const std::string& folder : Folders) {
    // Removal errors are ignored, so a folder that cannot be removed neither stops the others nor
    // changes the exit status.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return 0;
}
