// The results store: every series the driver measures (and every record file imported), kept whole
// in one database, so that a machine's history, and a fleet's, can be asked for later. One store is
// an SQLite file (the default, ${XDG_DATA_HOME:-$HOME/.local/share}/quorvane/results.sqlite) or a
// PostgreSQL database (a postgresql:// or postgres:// URL, through libpq); both hold the same
// schema. The JSON record stays the exchange format: the store keeps each record's text as it came,
// beside the columns that queries select and sort by.
//
// Threads: a Store is used by one thread at a time. Many processes may write one store at once:
// each series is written in one transaction, and a series already stored (the same series_id) is
// not written again, so concurrent writers neither lose nor double a series.
//
// Invariants:
// - Every series has a unique series_id: the record's own "series_id" when it has one, else one
//   derived from the record's content (derived_series_id), so the same file imported twice is
//   stored once.
// - A store this program did not make (another application's SQLite file or tables, a file that is
//   not an SQLite database) and a store whose schema is newer than this program knows are refused,
//   never changed. An older schema of ours is migrated forward, one version a transaction.
// - Every `error` message is one line that starts with "store 'NAME': ", NAME being the SQLite
//   path or the URL with any password masked (store_display_name); a password never appears in
//   any message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// ---- Naming the store ---------------------------------------------------------------------------

// QUORVANE_STORE when it is set and not empty, else the default SQLite file.
std::string default_store_spec();
// Whether a store location names a PostgreSQL database (postgresql:// or postgres://) rather than an
// SQLite file.
bool is_postgresql_spec(const std::string& location);
// The location as messages show it: a URL's password (user:PASSWORD@ or password=PASSWORD) replaced by
// "***"; an SQLite path unchanged.
std::string store_display_name(const std::string& location);

// ---- Opening ------------------------------------------------------------------------------------

struct Store;  // one open connection
struct StoreCloser {
  void operator()(Store* store) const;
};
using StoreHandle = std::unique_ptr<Store, StoreCloser>;

enum class StoreAccess {
  create,    // make the SQLite file (and its folders) and the schema when missing: appending
  existing,  // an SQLite file that is not there is an error: reading (list, export, history)
};

// Opens the store, makes or migrates its schema as needed, and checks that it is ours. Null with
// the reason when the path cannot be written, the file is not an SQLite database or not ours, its
// schema is newer than this program's, the database stays locked by another writer beyond
// `busy_timeout_ms`, or the server cannot be reached or refuses the login.
StoreHandle open_store(const std::string& location, StoreAccess access, std::string* error,
                       int32_t busy_timeout_ms = 10000);
// The schema version this program writes, and the version an open store had before it was opened
// (older when open_store migrated it).
int32_t store_schema_version();
int32_t opened_schema_version(const Store& store);
std::string store_name(const Store& store);  // store_display_name of its location

// ---- What a record puts in the columns ----------------------------------------------------------

// The columns of one series, taken from a record of any format version. Records before format 3
// have no fingerprint, tag or series id: those stay empty (series_id is then derived), and the
// renderer and the screen stand in for the fingerprint.
struct SeriesColumns {
  std::string series_id;
  std::optional<std::string> time, host, tag, commit, renderer, screen, fingerprint_id;
  int32_t format_version = 1;
  int32_t runs = 0;
  double median = 0, min = 0, max = 0;
  std::vector<double> seconds;
};
// False with "not a Quorvane result record (WHY)" when the document is not one: no summary with
// runs, median, min and max, no list of runs with seconds, counts that disagree, or a foreign
// format marker.
bool series_columns(const nlohmann::json& record, SeriesColumns* columns, std::string* error);
// "content-" and 16 hex digits: a hash of the record's compact text with sorted keys, so the same
// record reads to the same id however its file was indented.
std::string derived_series_id(const nlohmann::json& record);

// ---- Writing ------------------------------------------------------------------------------------

struct Appended {
  int64_t id = 0;         // the row's id in this store (new, or the one stored before)
  std::string series_id;
  bool added = false;     // false: the series was already there, nothing was written
};
// Stores the record whole in one transaction; a series already there is left as it is (added
// false). `tag`, when given, labels the series in place of the record's own tag. False with the
// reason when the record is not one or the store fails; nothing is then written.
bool append_series(Store* store, const nlohmann::json& record, Appended* appended,
                   std::string* error, const std::optional<std::string>& tag = std::nullopt);
// The same for a record's text (a file's), which is kept exactly as it is; "not JSON" is refused.
bool append_record_text(Store* store, const std::string& text, Appended* appended,
                        std::string* error, const std::optional<std::string>& tag = std::nullopt);

// ---- Reading ------------------------------------------------------------------------------------

struct StoredSeries {
  int64_t id = 0;                   // the row's id in this store
  std::string series_id;
  std::string time;                 // ISO 8601 UTC as the record says; "" when it says none
  std::string host;                 // "" when the record says none
  std::optional<std::string> tag, commit, renderer, screen, fingerprint_id;
  int32_t format_version = 1;
  int32_t runs = 0;
  double median = 0, min = 0, max = 0;
  std::vector<double> seconds;      // each run's result, in order
  nlohmann::json record;            // the whole record; null when listed without records
};

// Empty fields select everything. `since` is an ISO 8601 date or time: series at or after it
// (a series without a time is left out when `since` is given).
struct Selection {
  std::optional<std::string> host = std::nullopt, tag = std::nullopt, since = std::nullopt,
                             fingerprint_id = std::nullopt;
};
// The selected series, oldest first (by time, then by id; series without a time first). Without
// `whole_records` each series' record stays null and only the columns are read, which is what a
// listing of thousands needs.
bool list_series(Store* store, const Selection& selection, std::vector<StoredSeries>* series,
                 std::string* error, bool whole_records = true);
// One series by its row id or its series_id; *found is false when there is none.
bool get_series(Store* store, int64_t id, StoredSeries* series, bool* found, std::string* error);
bool get_series_by_series_id(Store* store, const std::string& series_id, StoredSeries* series,
                             bool* found, std::string* error);
// The record's text exactly as it was stored.
bool get_record_text(Store* store, int64_t id, std::string* text, bool* found, std::string* error);
