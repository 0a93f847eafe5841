// The history and the report over a real SQLite store: what tools/results trend does for a
// machine's 10,000 series (read them, find the steps, write the table), and what tools/results
// report does for 1,000 (read them whole, make the page, write it). The aims: trend under 0.5 s,
// the report under 1 s. The steps alone are timed too, on a flat and on a drifting history (the
// drift is their slowest case: it splits again and again).
//
// The stores are filled once per process, before the timing, in a temporary folder removed at the
// end (10,000 appends, one transaction each, take a while).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "tools/files/output_file.h"
#include "tools/history/history.h"
#include "tools/report/report.h"
#include "tools/store/store.h"

namespace {

using nlohmann::json;

// One series a day-and-hour, drifting 2 % over the history with 0.5 % noise between series.
json bench_record(size_t i, size_t count, std::mt19937_64* random) {
  std::normal_distribution<double> noise(0, 0.005);
  const double level = 10 * (1 + 0.02 * static_cast<double>(i) / static_cast<double>(count)) * (1 + noise(*random));
  json runs = json::array();
  std::vector<double> seconds;
  for (int r = 0; r < 5; ++r) {
    seconds.push_back(level * (1 + noise(*random) / 4));
    runs.push_back({{"run", r + 1}, {"seconds", seconds.back()}, {"line", "Result:  x"}});
  }
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  char time[64];
  std::snprintf(time, sizeof time, "20%02zu-%02zu-%02zuT%02zu:00:00Z", 20 + i / 8640, 1 + i / 720 % 12, 1 + i / 24 % 30,
                i % 24);
  return {{"format", "quorvane-result"},
          {"format_version", 3},
          {"time", time},
          {"host", "bench-host"},
          {"tag", i % 10 == 0 ? json("weekly") : json(nullptr)},
          {"series_id", "bench-" + std::to_string(count) + "-" + std::to_string(i)},
          {"fingerprint",
           {{"gl_renderer", i < count / 2 ? "llvmpipe" : "llvmpipe (LLVM 15)"}, {"cpu_cores", 2}, {"kernel", "Linux 6.1"}}},
          {"fingerprint_id", i < count / 2 ? "00000000000000aa" : "00000000000000bb"},
          {"runs", runs},
          {"summary", {{"runs", 5}, {"median", sorted[2]}, {"min", sorted[0]}, {"max", sorted[4]}, {"cv_percent", 0.1}}},
          {"machine", {{"cpu_model", "Bench CPU"}, {"cores", 2}, {"kernel", "Linux"}}}};
}

struct BenchStore {
  std::string folder, path;
  ~BenchStore() {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
};

// A store of `count` series, made on first use.
const std::string& store_of(size_t count) {
  static std::map<size_t, BenchStore> stores;
  BenchStore& store = stores[count];
  if (!store.path.empty()) return store.path;
  char folder[] = "/tmp/qv_bench_history.XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  store.folder = folder;
  store.path = store.folder + "/results.sqlite";
  std::string error;
  StoreHandle handle = open_store(store.path, StoreAccess::create, &error);
  if (!handle) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  std::mt19937_64 random(count);
  for (size_t i = 0; i < count; ++i) {
    Appended appended;
    if (!append_series(handle.get(), bench_record(i, count, &random), &appended, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
  }
  return store.path;
}

// tools/results trend: the store read without the records, the steps, the table.
void trend_from_store(benchmark::State& state) {
  const std::string& path = store_of(static_cast<size_t>(state.range(0)));
  size_t steps = 0;
  for (auto _ : state) {
    std::string error;
    StoreHandle store = open_store(path, StoreAccess::existing, &error);
    std::vector<StoredSeries> series;
    if (!store || !list_series(store.get(), {}, &series, &error, false)) state.SkipWithError(error.c_str());
    const Trend trend = make_trend(std::move(series));
    const std::string text = trend_text(trend, TrendFormat::markdown);
    benchmark::DoNotOptimize(text.data());
    steps = trend.steps.size();
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(trend_from_store)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2);

// tools/results report: the store read with whole records, the page, written whole.
void report_from_store(benchmark::State& state) {
  const std::string& path = store_of(static_cast<size_t>(state.range(0)));
  const std::string page_path = path + ".html";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string error;
    StoreHandle store = open_store(path, StoreAccess::existing, &error);
    ReportInput input;
    input.generated_utc = "2026-12-14T00:00:00Z";
    if (!store || !list_series(store.get(), {}, &input.series, &error, true)) state.SkipWithError(error.c_str());
    const std::string page = report_html(input);
    if (!write_outputs({{page_path, page}}, &error)) state.SkipWithError(error.c_str());
    bytes = page.size();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(report_from_store)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2);

// The steps alone, on medians: flat (one test, which stops early) and drifting (many splits).
void find_steps_alone(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool drifting = state.range(1) != 0;
  std::mt19937_64 random(5);
  std::normal_distribution<double> noise(0, 0.005);
  std::vector<double> medians;
  for (size_t i = 0; i < n; ++i)
    medians.push_back(10 * (drifting ? 1 + 0.02 * static_cast<double>(i) / static_cast<double>(n) : 1) * (1 + noise(random)));
  size_t steps = 0;
  for (auto _ : state) {
    const std::vector<Step> found = find_steps(medians);
    steps = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(find_steps_alone)->Args({10000, 0})->Args({10000, 1})->Args({1000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
