/*
 * Opens a results store that is either an SQLite file or a PostgreSQL database, chosen by the
 * prefix of the location, and keeps one connection to it in a Store owned by the handle from
 * open_store. On opening, the code inspects the store as empty, its own or foreign, refuses
 * foreign or newer stores and then creates or migrates the schema one version per transaction.
 * Every statement goes through run, which dispatches to run_sqlite or run_pg with $n placeholders
 * and returns rows as variant values. series_columns pulls the indexed columns out of a JSON
 * record, append_text inserts them with the whole text and ignores a repeated series_id, and the
 * readers turn rows back into StoredSeries. Errors come back as strings prefixed with the store's
 * name, with any password from a URL masked.
 */
#include "tools/store/store.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <variant>

// ================================================================================================
// Naming the store
// ================================================================================================

std::string default_store_spec() {
  // A non-empty QUORVANE_STORE is returned as it stands, whether it is a URL or a path; nothing
  // else is consulted.
  const char* chosen = std::getenv("QUORVANE_STORE");
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string folder;
  // XDG_DATA_HOME counts only when it is absolute. Otherwise HOME is used, or "." without HOME:
  // HOME=/home/u gives /home/u/.local/share/quorvane/results.sqlite.
  if (data != nullptr && data[0] == '/') {
    folder = data;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/share";
  }
  return folder + "/quorvane/results.sqlite";
}

bool is_postgresql_spec(const std::string& location) {
  // rfind with position 0 only matches at the start, so this is a prefix test; any other location
  // is treated as an SQLite path.
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

namespace {

// Where a URL's passwords stand: user:PASSWORD@ in the authority, and password=PASSWORD among the
// query's parameters. Each is (start, length).
std::vector<std::pair<size_t, size_t>> password_spans(const std::string& location) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (!is_postgresql_spec(location)) return spans;
  // Only PostgreSQL specs get this far, so "://" is always found and start is the first character
  // of the authority.
  const size_t start = location.find("://") + 3;
  // The authority ends at the first '/', '?' or '#' after the scheme, or at the end of the string.
  const size_t end = std::min(location.size(), location.find_first_of("/?#", start));
  const size_t at = location.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) {
    // A password exists only when the first colon after the scheme comes before the '@'. In
    // "u@h:5432" the colon follows the '@', so it is a port and nothing is masked.
    const size_t colon = location.find(':', start);
    if (colon < at) spans.emplace_back(colon + 1, at - colon - 1);
  }
  const size_t query = location.find('?', start);
  // key visits the '?' and then each later '&'. A parameter matches when the 9 characters after
  // key are "password=", so its value starts at key + 10.
  for (size_t key = query; key != std::string::npos && key + 1 < location.size();
       key = location.find('&', key + 1)) {
    if (location.compare(key + 1, 9, "password=") != 0) continue;
    const size_t value = key + 10;
    // The value runs to the next '&' or '#', or to the end of the string.
    const size_t next = std::min(location.size(), location.find_first_of("&#", value));
    spans.emplace_back(value, next - value);
  }
  return spans;
}

}  // namespace

std::string store_display_name(const std::string& location) {
  // Non-PostgreSQL locations have no spans and come back unchanged; otherwise each password is
  // replaced by "***".
  std::string shown = location;
  const auto spans = password_spans(location);
  // From the last, so that the earlier positions still hold.
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) shown.replace(span->first, span->second, "***");
  return shown;
}

// ================================================================================================
// The connection, over either engine
// ================================================================================================
//
// Statements are written once with $1, $2... placeholders, which both engines take (SQLite reads
// "$1" as a named parameter). Values go in and come out as the few kinds the schema holds.

namespace {

using Value = std::variant<std::monostate, int64_t, double, std::string>;
using Row = std::vector<Value>;

// The value written under 'application' in meta. read_version compares against it to recognise a
// store this program made.
constexpr const char* Application = "quorvane-results";
// SQLite's own header field for the application that owns the file: "QvRs".
constexpr int32_t SqliteApplicationId = 0x51765273;
// This also sizes Migrations, so each new version needs its migration function listed there.
constexpr int32_t SchemaVersion = 2;

enum class Engine { sqlite, postgresql };

}  // namespace

// One open store: only the handle that matches engine is set. opened_version is the schema version
// found before any migration, 0 for an empty store. busy_timeout_ms serves as SQLite's busy
// timeout and retry limit, as PostgreSQL's lock_timeout, and in whole seconds as the connect
// timeout.
struct Store {
  Engine engine = Engine::sqlite;
  std::string name;         // for messages: the path, or the URL with its password masked
  std::vector<std::string> passwords;  // taken out of any message the server sends
  sqlite3* lite = nullptr;
  PGconn* pg = nullptr;
  int32_t opened_version = 0;
  int32_t busy_timeout_ms = 0;
};

// Closes whichever connection was opened and frees the Store. A null pointer is accepted.
void StoreCloser::operator()(Store* store) const {
  if (store == nullptr) return;
  if (store->lite != nullptr) sqlite3_close_v2(store->lite);
  if (store->pg != nullptr) PQfinish(store->pg);
  delete store;
}

int32_t store_schema_version() { return SchemaVersion; }
// Both open paths set this before bring_up_to_date runs, so it reports the version the store had
// when opened, not the version after migration.
int32_t opened_schema_version(const Store& store) { return store.opened_version; }
std::string store_name(const Store& store) { return store.name; }

namespace {

// One line: the server's and the library's messages run over several, with tabs.
std::string one_line(std::string text, const std::vector<std::string>& secrets = {}) {
  // Secrets are replaced before whitespace is collapsed, so a secret containing spaces still
  // matches. The search resumes past the inserted "***".
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  std::string out;
  bool space = false;
  // Each run of spaces, tabs and line breaks becomes one space, and leading and trailing runs are
  // dropped: "a\n\tb  " gives "a b".
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Every error message takes this form, with the masked name and with the server's text masked too.
std::string problem(const Store& store, const std::string& what) {
  return "store '" + store.name + "': " + one_line(what, store.passwords);
}

std::string sqlite_problem(const Store& store, const std::string& doing) {
  // open_sqlite turns extended result codes off, so errcode returns primary codes that compare
  // directly. The busy message gives the timeout in seconds, for example 5000 ms prints "waited 5
  // s".
  const int code = sqlite3_errcode(store.lite);
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
    char waited[32];
    std::snprintf(waited, sizeof waited, "%g", store.busy_timeout_ms / 1000.0);
    return problem(store, "the database is locked by another writer (waited " + std::string(waited) + " s)");
  }
  if (code == SQLITE_NOTADB) return problem(store, "not an SQLite database");
  if (code == SQLITE_CORRUPT) return problem(store, "the database is corrupt (" + doing + ")");
  if (code == SQLITE_READONLY || code == SQLITE_CANTOPEN || code == SQLITE_IOERR ||
      code == SQLITE_FULL || code == SQLITE_PERM)
    return problem(store, "cannot write: " + std::string(sqlite3_errmsg(store.lite)) + " (" + doing + ")");
  return problem(store, doing + ": " + sqlite3_errmsg(store.lite));
}

// SQLite answers some lock conflicts with SQLITE_BUSY at once, without its busy handler: a
// connection that sets the journal up while another makes the schema of a store they both just
// created, for one. Outside an explicit transaction (and for COMMIT, which keeps it) the statement
// may simply be run again, so it is, until the busy timeout has passed as the handler would have
// waited. Inside a transaction a busy statement ends it: the caller rolls back.
bool may_retry_busy(Store* store, const std::string& sql, int code, std::chrono::steady_clock::time_point since) {
  // The mask reduces an extended code to its primary code, so every variant of busy counts.
  if ((code & 0xFF) != SQLITE_BUSY) return false;
  // An autocommit value of zero means an explicit transaction is open.
  if (sqlite3_get_autocommit(store->lite) == 0 && sql != "COMMIT") return false;
  const auto waited = std::chrono::steady_clock::now() - since;
  if (waited >= std::chrono::milliseconds(store->busy_timeout_ms)) return false;
  // Each retry waits 10 ms, until the shared budget that started at since is used up.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

bool run_sqlite(Store* store, const std::string& sql, const std::vector<Value>& params,
                std::vector<Row>* rows, std::string* error, const std::string& doing) {
  // since is taken once, so retries of prepare and of step draw on one busy-timeout budget.
  const auto since = std::chrono::steady_clock::now();
  sqlite3_stmt* statement = nullptr;
  int prepared;
  // Preparing can itself be busy, for example while another connection holds the schema, so it is
  // retried under the same rule.
  while ((prepared = sqlite3_prepare_v2(store->lite, sql.c_str(), static_cast<int>(sql.size()), &statement,
                                        nullptr)) != SQLITE_OK &&
         may_retry_busy(store, sql, prepared, since)) {
  }
  if (prepared != SQLITE_OK) {
    *error = sqlite_problem(*store, doing);
    return false;
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // Parameters are bound by name, with params[i] bound to $(i+1). A name the statement does not
    // use gives index 0 and is skipped, so unused extra values do no harm.
    const int index = sqlite3_bind_parameter_index(statement, ("$" + std::to_string(i + 1)).c_str());
    if (index == 0) continue;
    const Value& v = params[i];
    if (std::holds_alternative<int64_t>(v)) {
      sqlite3_bind_int64(statement, index, std::get<int64_t>(v));
    } else if (std::holds_alternative<double>(v)) {
      sqlite3_bind_double(statement, index, std::get<double>(v));
    } else if (std::holds_alternative<std::string>(v)) {
      const std::string& text = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so text does not need to outlive the
      // statement.
      sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } else {
      // An empty (monostate) value binds SQL NULL.
      sqlite3_bind_null(statement, index);
    }
  }
  int step;
  bool any_row = false;
  // A busy step is retried only before any row has arrived, and the statement is reset first.
  // Retrying after rows were collected would collect them a second time.
  while ((step = sqlite3_step(statement)) == SQLITE_ROW || (!any_row && may_retry_busy(store, sql, step, since))) {
    if (step != SQLITE_ROW) {
      sqlite3_reset(statement);
      continue;
    }
    any_row = true;
    // With no rows vector the statement still runs to completion, and its rows are dropped.
    if (rows == nullptr) continue;
    Row row;
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(statement, c))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(statement, c)); break;
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        // Text and blob columns both fall here. Both are read with an explicit length, so embedded
        // NUL bytes survive.
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
          row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, c))));
        }
      }
    }
    rows->push_back(std::move(row));
  }
  // Any end other than SQLITE_DONE is an error, including busy after the retries have run out, and
  // the statement is still finalized.
  if (step != SQLITE_DONE) {
    *error = sqlite_problem(*store, doing);
    sqlite3_finalize(statement);
    return false;
  }
  sqlite3_finalize(statement);
  return true;
}

// PostgreSQL's type ids of the integer and floating kinds (pg_type.h), to give back what SQLite
// gives.
bool pg_integer_type(Oid type) { return type == 20 || type == 21 || type == 23; }
bool pg_float_type(Oid type) { return type == 700 || type == 701 || type == 1700; }

bool run_pg(Store* store, const std::string& sql, const std::vector<Value>& params,
            std::vector<Row>* rows, std::string* error, const std::string& doing) {
  // texts keeps each string alive until PQexecParams returns. A value left as nullptr, which is
  // the case for monostate, is sent by libpq as SQL NULL.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    if (std::holds_alternative<int64_t>(v)) {
      texts[i] = std::to_string(std::get<int64_t>(v));
    } else if (std::holds_alternative<double>(v)) {
      char text[64];
      // 17 significant digits are enough for a double to read back as the same value.
      std::snprintf(text, sizeof text, "%.17g", std::get<double>(v));
      texts[i] = text;
    } else if (std::holds_alternative<std::string>(v)) {
      texts[i] = std::get<std::string>(v);
    } else {
      continue;
    }
    values[i] = texts[i].c_str();
  }
  // With null parameter types the server infers each type from the statement. The final 0 asks for
  // results in text format, which the code below parses.
  PGresult* result = PQexecParams(store->pg, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The primary message from the server is preferred; without one, the connection's message is
    // used.
    const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    std::string reason = message != nullptr ? message : PQerrorMessage(store->pg);
    if (PQstatus(store->pg) == CONNECTION_BAD) reason = "lost the connection: " + reason;
    *error = problem(*store, doing + ": " + reason);
    PQclear(result);
    return false;
  }
  if (rows != nullptr) {
    const int count = PQntuples(result), columns = PQnfields(result);
    for (int r = 0; r < count; ++r) {
      Row row;
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result, r, c)) {
          row.emplace_back(std::monostate{});
          continue;
        }
        const char* text = PQgetvalue(result, r, c);
        const Oid type = PQftype(result, c);
        // Values are converted back by column type, so callers get int64 and double as they would
        // from SQLite. Every other type stays text, including booleans as "t" or "f", which
        // inspect_pg relies on.
        if (pg_integer_type(type)) row.emplace_back(static_cast<int64_t>(std::strtoll(text, nullptr, 10)));
        else if (pg_float_type(type)) row.emplace_back(std::strtod(text, nullptr));
        else row.emplace_back(std::string(text, static_cast<size_t>(PQgetlength(result, r, c))));
      }
      rows->push_back(std::move(row));
    }
  }
  PQclear(result);
  return true;
}

bool run(Store* store, const std::string& sql, const std::vector<Value>& params,
         std::vector<Row>* rows, std::string* error, const std::string& doing) {
  return store->engine == Engine::sqlite ? run_sqlite(store, sql, params, rows, error, doing)
                                         : run_pg(store, sql, params, rows, error, doing);
}

// A shorter form for statements whose rows are not needed.
bool run(Store* store, const std::string& sql, std::string* error, const std::string& doing) {
  return run(store, sql, {}, nullptr, error, doing);
}

// A write transaction: SQLite takes the write lock at once (waiting up to the busy timeout), so two
// writers never both read and then both find they cannot write.
bool begin_write(Store* store, std::string* error) {
  return run(store, store->engine == Engine::sqlite ? "BEGIN IMMEDIATE" : "BEGIN", error,
             "starting a transaction");
}

bool commit(Store* store, std::string* error) {
  return run(store, "COMMIT", error, "committing");
}

// Errors are ignored here so that the caller's first error stays in *error.
void roll_back(Store* store) {
  std::string ignored;
  run(store, "ROLLBACK", &ignored, "rolling back");
}

// Only strings give text; numbers and NULL give nullopt.
std::optional<std::string> text_of(const Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  return std::nullopt;
}
// Coerces any value: a double is truncated, a string is parsed by strtoll, and NULL gives 0.
int64_t integer_of(const Value& v) {
  if (std::holds_alternative<int64_t>(v)) return std::get<int64_t>(v);
  if (std::holds_alternative<double>(v)) return static_cast<int64_t>(std::get<double>(v));
  if (std::holds_alternative<std::string>(v)) return std::strtoll(std::get<std::string>(v).c_str(), nullptr, 10);
  return 0;
}
double real_of(const Value& v) {
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<int64_t>(v)) return static_cast<double>(std::get<int64_t>(v));
  if (std::holds_alternative<std::string>(v)) return std::strtod(std::get<std::string>(v).c_str(), nullptr);
  return 0;
}
// An absent optional becomes SQL NULL.
Value optional_value(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(std::monostate{});
}

// The current UTC time in the form YYYY-MM-DDTHH:MM:SSZ, used for stored_at.
std::string now_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// ================================================================================================
// The schema and its migrations
// ================================================================================================
//
// Version 1 held the columns of the records of the time (renderer and screen standing in for the
// fingerprint); version 2 adds the tag and the fingerprint's id, filled from the stored records.
// A migration never drops what an older program wrote, so a store stays readable by the records
// it holds whatever version made them.

std::string id_column(Engine engine) {
  // Each engine's own form of an auto-numbered key, so that the same CREATE TABLE text works on
  // both.
  return engine == Engine::sqlite ? "id INTEGER PRIMARY KEY AUTOINCREMENT"
                                  : "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
}
std::string real_type(Engine engine) { return engine == Engine::sqlite ? "REAL" : "DOUBLE PRECISION"; }

// Runs inside the caller's transaction. The schema_version row is written by bring_up_to_date, not
// here.
bool migrate_to_1(Store* store, std::string* error) {
  const Engine e = store->engine;
  const std::vector<std::string> statements = {
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
      "CREATE TABLE series (" + id_column(e) +
          ", series_id TEXT NOT NULL UNIQUE, stored_at TEXT NOT NULL, time TEXT, host TEXT,"
          " build_commit TEXT, renderer TEXT, screen TEXT, format_version INTEGER NOT NULL,"
          " runs INTEGER NOT NULL, median " + real_type(e) + " NOT NULL, min " + real_type(e) +
          " NOT NULL, max " + real_type(e) + " NOT NULL, seconds TEXT NOT NULL, record TEXT NOT NULL)",
      "CREATE INDEX series_time ON series (time)",
      "CREATE INDEX series_host ON series (host, time)",
      "CREATE INDEX series_commit ON series (build_commit)",
      "CREATE INDEX series_renderer_screen ON series (renderer, screen)",
      "CREATE INDEX series_median ON series (median)",
      "CREATE INDEX series_runs ON series (runs)",
  };
  for (const std::string& sql : statements)
    if (!run(store, sql, error, "making the schema")) return false;
  return run(store, "INSERT INTO meta (key, value) VALUES ('application', $1)", {std::string(Application)},
             nullptr, error, "making the schema");
}

bool migrate_to_2(Store* store, std::string* error) {
  // Both new columns are nullable, so the rows that already exist stay valid before the backfill
  // below.
  for (const char* sql : {"ALTER TABLE series ADD COLUMN tag TEXT",
                          "ALTER TABLE series ADD COLUMN fingerprint_id TEXT",
                          "CREATE INDEX series_tag ON series (tag, time)",
                          "CREATE INDEX series_fingerprint ON series (fingerprint_id, time)"})
    if (!run(store, sql, error, "migrating the schema to version 2")) return false;
  // The series stored before: their records may already carry the two.
  std::vector<Row> rows;
  if (!run(store, "SELECT id, record FROM series", {}, &rows, error, "migrating the schema to version 2"))
    return false;
  for (const Row& row : rows) {
    // Parsing is lenient: a record that does not parse or does not validate is skipped, and the
    // migration does not fail.
    const nlohmann::json record = nlohmann::json::parse(text_of(row[1]).value_or(""), nullptr, false);
    SeriesColumns columns;
    std::string ignored;
    if (record.is_discarded() || !series_columns(record, &columns, &ignored)) continue;
    // Only rows whose record carries a tag or a fingerprint id are updated; the others keep NULL
    // in both columns.
    if (!columns.tag && !columns.fingerprint_id) continue;
    if (!run(store, "UPDATE series SET tag = $1, fingerprint_id = $2 WHERE id = $3",
             {optional_value(columns.tag), optional_value(columns.fingerprint_id), integer_of(row[0])},
             nullptr, error, "migrating the schema to version 2"))
      return false;
  }
  return true;
}

// Migrations[i] takes a store from version i to version i + 1.
const std::function<bool(Store*, std::string*)> Migrations[SchemaVersion] = {migrate_to_1, migrate_to_2};

// What a store holds before it is touched.
enum class Found { empty, ours, foreign };
// What inspect found. version has meaning only when found is ours, and why only when it is
// foreign.
struct StoreState {
  Found found = Found::empty;
  int32_t version = 0;
  std::string why;  // for a foreign one
};

// The query returns only the two keys, so any row whose key is not 'application' holds the
// version.
bool read_version(Store* store, StoreState* state, std::string* error) {
  std::vector<Row> rows;
  if (!run(store, "SELECT key, value FROM meta WHERE key IN ('application', 'schema_version')", {},
           &rows, error, "reading the schema version"))
    return false;
  std::string application, version;
  for (const Row& row : rows) {
    const std::string key = text_of(row[0]).value_or("");
    (key == "application" ? application : version) = text_of(row[1]).value_or("");
  }
  // A missing 'application' row leaves the string empty, so the store counts as foreign.
  if (application != Application) {
    state->found = Found::foreign;
    state->why = "its meta table is not a Quorvane results store's";
    return true;
  }
  char* end = nullptr;
  const long number = std::strtol(version.c_str(), &end, 10);
  // The whole string must be a positive integer. "", "2x" and "0" each mark the store as foreign.
  if (version.empty() || *end != '\0' || number < 1) {
    state->found = Found::foreign;
    state->why = "its schema version '" + version + "' is not a number";
    return true;
  }
  state->found = Found::ours;
  state->version = static_cast<int32_t>(number);
  return true;
}

bool inspect_sqlite(Store* store, StoreState* state, std::string* error) {
  // One statement, so one snapshot: read one by one, another writer's schema could come between
  // the header and the tables, and a store two writers made at once looked like another
  // application's (no id yet, but tables).
  std::vector<Row> rows;
  if (!run(store,
           "SELECT (SELECT application_id FROM pragma_application_id), (SELECT count(*) FROM sqlite_master), "
           "(SELECT user_version FROM pragma_user_version)",
           {}, &rows, error, "reading its header"))
    return false;
  // Guards against a missing or short row, which then reads as all zeros.
  const bool read = !rows.empty() && rows[0].size() == 3;
  const int64_t application_id = read ? integer_of(rows[0][0]) : 0;
  const int64_t objects = read ? integer_of(rows[0][1]) : 0;
  const int64_t user_version = read ? integer_of(rows[0][2]) : 0;
  // All three zero means a fresh file. Any one of them set without our application id marks the
  // store as foreign.
  if (application_id == 0 && objects == 0 && user_version == 0) {
    state->found = Found::empty;
    return true;
  }
  // A file with our id goes on to the meta table, which decides its version.
  if (application_id != SqliteApplicationId) {
    state->found = Found::foreign;
    state->why = "an SQLite database of another application";
    return true;
  }
  return read_version(store, state, error);
}

// Both counts come back as booleans, which run_pg keeps as the text "t" or "f".
bool inspect_pg(Store* store, StoreState* state, std::string* error) {
  std::vector<Row> rows;
  // From the catalog's table, read like any other under this statement's snapshot: a name lookup
  // could still miss what another writer made just before this one got the schema's lock.
  if (!run(store,
           "SELECT count(*) FILTER (WHERE tablename = 'meta') > 0, count(*) FILTER (WHERE tablename = 'series') > 0"
           " FROM pg_catalog.pg_tables WHERE schemaname = current_schema()",
           {}, &rows, error, "reading its tables"))
    return false;
  const auto yes = [](const Value& v) { return text_of(v).value_or("") == "t"; };
  const bool meta = yes(rows[0][0]), series = yes(rows[0][1]);
  // With neither table the store is empty. A series table without meta is foreign. A store with
  // meta goes to read_version.
  if (!meta && !series) {
    state->found = Found::empty;
    return true;
  }
  if (!meta) {
    state->found = Found::foreign;
    state->why = "it has a table 'series' that is not a Quorvane results store's";
    return true;
  }
  return read_version(store, state, error);
}

bool inspect(Store* store, StoreState* state, std::string* error) {
  return store->engine == Engine::sqlite ? inspect_sqlite(store, state, error)
                                         : inspect_pg(store, state, error);
}

// Called only for foreign stores or stores that are too new; any state that is not foreign gets
// the "newer" message.
std::string refusal(const Store& store, const StoreState& state) {
  if (state.found == Found::foreign)
    return problem(store, "not a Quorvane results store (" + state.why + "); it was left as it is");
  return problem(store, "its schema version " + std::to_string(state.version) +
                            " is newer than this program knows (" + std::to_string(SchemaVersion) +
                            "); it was left as it is");
}

// Makes or migrates the schema, one version a transaction, checking again under the write lock:
// another process may have done it meanwhile.
bool bring_up_to_date(Store* store, StoreState* state, std::string* error) {
  // Each pass applies one migration in its own transaction and inspects the store again under the
  // lock.
  while (state->found == Found::empty || state->version < SchemaVersion) {
    if (!begin_write(store, error)) return false;
    // Writers that set the schema up take turns (PostgreSQL has no database-wide write lock).
    if (store->engine == Engine::postgresql &&
        !run(store, "SELECT pg_advisory_xact_lock(5176527301)", {}, nullptr, error, "waiting for the schema")) {
      roll_back(store);
      return false;
    }
    StoreState now;
    if (!inspect(store, &now, error)) {
      roll_back(store);
      return false;
    }
    // Another process may have made the store foreign or newer since the first inspection.
    if (now.found == Found::foreign || (now.found == Found::ours && now.version > SchemaVersion)) {
      roll_back(store);
      *error = refusal(*store, now);
      return false;
    }
    // Another writer has already finished the work. Nothing was written, so the transaction is
    // rolled back and the new state is adopted.
    if (now.found == Found::ours && now.version >= SchemaVersion) {
      roll_back(store);
      *state = now;
      break;
    }
    // For an empty store, the first pass runs migrate_to_1 and inserts schema_version '1'. The
    // second pass finds 1, runs migrate_to_2 and updates the value to '2'. The loop then ends
    // because version equals SchemaVersion.
    const int32_t from = now.found == Found::empty ? 0 : now.version;
    bool ok = Migrations[from](store, error);
    // SQLite stores also record the application id and user_version in the file header, which
    // inspect_sqlite reads.
    if (ok && store->engine == Engine::sqlite) {
      ok = run(store, "PRAGMA application_id = " + std::to_string(SqliteApplicationId), error,
               "making the schema") &&
           run(store, "PRAGMA user_version = " + std::to_string(from + 1), error, "making the schema");
    }
    ok = ok && run(store,
                   from == 0 ? "INSERT INTO meta (key, value) VALUES ('schema_version', $1)"
                             : "UPDATE meta SET value = $1 WHERE key = 'schema_version'",
                   {std::to_string(from + 1)}, nullptr, error, "making the schema");
    // A failed commit is also followed by a rollback, and the caller gets the error.
    if (!ok || !commit(store, error)) {
      roll_back(store);
      return false;
    }
    state->found = Found::ours;
    state->version = from + 1;
  }
  return true;
}

// ---- SQLite -------------------------------------------------------------------------------------

// Makes the folders of `path` that are missing.
bool make_folders(const std::string& path, std::string* reason) {
  // The scan starts at index 1, so a leading '/' is never tried as an empty folder. The part after
  // the last slash is never made: "a/b/c.sqlite" makes "a" and then "a/b".
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0777) == 0) continue;
    struct stat s{};
    // Any mkdir error other than EEXIST fails. EEXIST passes only when the existing path is a
    // folder, otherwise the error is ENOTDIR; a failing stat gives its own errno.
    const int code = errno != EEXIST ? errno : stat(folder.c_str(), &s) != 0 ? errno : S_ISDIR(s.st_mode) ? 0 : ENOTDIR;
    if (code != 0) {
      *reason = "cannot make the folder '" + folder + "': " + std::strerror(code);
      return false;
    }
  }
  return true;
}

// "results.sqlite" gives ".", "/x" gives "/", and "a/b/c" gives "a/b".
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool open_sqlite(Store* store, const std::string& path, StoreAccess mode, std::string* error) {
  const auto fail = [&](const std::string& what) {
    *error = problem(*store, what);
    return false;
  };
  struct stat s{};
  const bool exists = stat(path.c_str(), &s) == 0;
  if (exists && S_ISDIR(s.st_mode)) return fail("it is a folder, not an SQLite file");
  // The errno from the failed stat is kept for the message, before later calls can change it.
  const int missing = exists ? 0 : errno;
  if (!exists && mode == StoreAccess::existing) {
    return fail(missing == ENOENT ? std::string("no such file (nothing has been stored there)")
                                  : std::string("cannot read: ") + std::strerror(missing));
  }
  bool writable = true;
  // A non-empty existing file must start with SQLite's header, checked by a raw read before SQLite
  // touches the file.
  if (exists && s.st_size > 0) {
    // SQLite would read a foreign file too: its first bytes decide before anything is written.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot read: ") + std::strerror(errno));
    char header[16] = {};
    const ssize_t got = read(fd, header, sizeof header);
    close(fd);
    if (got != 16 || std::memcmp(header, "SQLite format 3", 16) != 0)
      return fail("not an SQLite database; it was left as it is");
    // The folder must be writable too, because SQLite makes its journal files next to the
    // database.
    writable = access(path.c_str(), W_OK) == 0 && access(folder_of(path).c_str(), W_OK) == 0;
    // In create mode a read-only store is refused; in the other modes it is opened read-only.
    if (!writable && mode == StoreAccess::create)
      return fail(std::string("cannot write: ") + std::strerror(EACCES));
  } else if (exists) {
    if (access(path.c_str(), W_OK) != 0) return fail(std::string("cannot write: ") + std::strerror(errno));
  } else {
    std::string reason;
    if (!make_folders(path, &reason)) return fail(reason);
    if (access(folder_of(path).c_str(), W_OK) != 0)
      return fail("cannot write in the folder '" + folder_of(path) + "': " + std::strerror(errno));
  }
  const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                    (mode == StoreAccess::create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &store->lite, flags, nullptr) != SQLITE_OK) {
    const std::string reason = store->lite != nullptr ? sqlite3_errmsg(store->lite) : "out of memory";
    return fail("cannot open: " + reason);
  }
  // The timeout is set before the first statement, so inspect waits for a locked file as well.
  sqlite3_busy_timeout(store->lite, store->busy_timeout_ms);
  // Primary codes only, which sqlite_problem and may_retry_busy compare against.
  sqlite3_extended_result_codes(store->lite, 0);

  StoreState state;
  if (!inspect(store, &state, error)) return false;
  if (state.found == Found::foreign || (state.found == Found::ours && state.version > SchemaVersion)) {
    *error = refusal(*store, state);
    return false;
  }
  // The version is recorded before any migration runs.
  store->opened_version = state.found == Found::ours ? state.version : 0;
  if (state.found == Found::empty && mode == StoreAccess::existing)
    return fail("an empty database: nothing has been stored there");
  if (state.found == Found::empty || state.version < SchemaVersion) {
    // A read-only store with an older schema cannot be used at all.
    if (!writable) return fail("cannot write, and its schema must be brought up to date first");
    if (!bring_up_to_date(store, &state, error)) return false;
  }
  // Readers go on while one process writes, and a write ends at the journal, synced when the
  // journal is copied back: a crash loses no committed series, a power cut at most the last few.
  if (writable) {
    std::vector<Row> mode;
    if (!run(store, "PRAGMA journal_mode = WAL", {}, &mode, error, "setting up the journal") ||
        !run(store, "PRAGMA synchronous = NORMAL", error, "setting up the journal"))
      return false;
  }
  return true;
}

// ---- PostgreSQL ---------------------------------------------------------------------------------

bool open_pg(Store* store, const std::string& location, StoreAccess mode, std::string* error) {
  // The passwords are kept so that one_line can mask them in server messages that echo the URL.
  for (const auto& span : password_spans(location)) store->passwords.push_back(location.substr(span.first, span.second));
  // Defaults first: what the URL says overrides them.
  const std::string timeout = std::to_string(std::max(1, store->busy_timeout_ms / 1000));
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "quorvane", location.c_str(), nullptr};
  // The final 1 (expand_dbname) makes libpq read the dbname value as a connection URL, whose
  // settings take precedence over the keys listed before it.
  store->pg = PQconnectdbParams(keys, values, 1);
  if (store->pg == nullptr) {
    *error = problem(*store, "cannot connect: out of memory");
    return false;
  }
  // A failed connection is still held in store->pg, and the handle's closer frees it.
  if (PQstatus(store->pg) != CONNECTION_OK) {
    *error = problem(*store, std::string("cannot connect: ") + PQerrorMessage(store->pg));
    return false;
  }
  if (!run(store, "SET client_min_messages = warning", error, "setting up the session") ||
      !run(store, "SET lock_timeout = " + std::to_string(store->busy_timeout_ms), error,
           "setting up the session"))
    return false;
  StoreState state;
  if (!inspect(store, &state, error)) return false;
  if (state.found == Found::foreign || (state.found == Found::ours && state.version > SchemaVersion)) {
    *error = refusal(*store, state);
    return false;
  }
  store->opened_version = state.found == Found::ours ? state.version : 0;
  if (state.found == Found::empty && mode == StoreAccess::existing) {
    *error = problem(*store, "the database holds no results store: nothing has been stored there");
    return false;
  }
  // Unlike the SQLite path, there is no read-only branch here; a store that is empty or older is
  // migrated in any mode that got this far.
  return bring_up_to_date(store, &state, error);
}

}  // namespace

// The name is set before anything else so that every error carries it. On failure, returning
// nullptr destroys the handle, which closes any connection that was opened.
StoreHandle open_store(const std::string& location, StoreAccess mode, std::string* error,
                       int32_t busy_timeout_ms) {
  StoreHandle store(new Store);
  store->name = store_display_name(location);
  store->busy_timeout_ms = busy_timeout_ms;
  if (location.empty()) {
    *error = "store '': no store named";
    return nullptr;
  }
  bool ok;
  if (is_postgresql_spec(location)) {
    store->engine = Engine::postgresql;
    ok = open_pg(store.get(), location, mode, error);
  } else {
    store->engine = Engine::sqlite;
    ok = open_sqlite(store.get(), location, mode, error);
  }
  if (!ok) return nullptr;
  return store;
}

// ================================================================================================
// Records and their columns
// ================================================================================================

namespace {

// An empty string counts as absent, and so does a value that is not an object. A missing nested
// object therefore just gives nullopt.
std::optional<std::string> string_at(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  const auto at = j.find(key);
  if (at == j.end() || !at->is_string() || at->get_ref<const std::string&>().empty()) return std::nullopt;
  return at->get<std::string>();
}

// Integers are accepted as well and are converted to double.
bool number_at(const nlohmann::json& j, const char* key, double* value) {
  const auto at = j.find(key);
  if (at == j.end() || !at->is_number()) return false;
  *value = at->get<double>();
  return true;
}

// Each byte is XORed into the hash and then multiplied in, which is the FNV-1a order.
uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

// The hash covers the compact dump, with invalid UTF-8 replaced so the dump cannot throw.
// nlohmann::json keeps object keys sorted, so records that differ only in key order get the same
// id, and a repeated append collapses into one series.
std::string derived_series_id(const nlohmann::json& record) {
  char text[32];
  std::snprintf(text, sizeof text, "content-%016llx",
                static_cast<unsigned long long>(fnv1a(
                    record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))));
  return text;
}

bool series_columns(const nlohmann::json& record, SeriesColumns* columns, std::string* error) {
  const auto refuse = [&](const std::string& why) {
    *error = "not a Quorvane result record (" + why + ")";
    return false;
  };
  if (!record.is_object()) return refuse("not a JSON object");
  // An absent format is allowed; a format that is present must match.
  if (record.contains("format") && record["format"] != "quorvane-result")
    return refuse("its format is not quorvane-result");
  SeriesColumns c;
  if (record.contains("format_version")) {
    const nlohmann::json& v = record["format_version"];
    // When present, format_version must be an integer from 1 to 1000; when absent, the column
    // keeps SeriesColumns' default.
    if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 1000)
      return refuse("its format_version is not a version number");
    c.format_version = v.get<int32_t>();
  }
  const auto summary = record.find("summary");
  if (summary == record.end() || !summary->is_object()) return refuse("no summary");
  const auto runs = summary->find("runs");
  if (runs == summary->end() || !runs->is_number_integer()) return refuse("no summary runs");
  if (!number_at(*summary, "median", &c.median)) return refuse("no summary median");
  if (!number_at(*summary, "min", &c.min)) return refuse("no summary min");
  if (!number_at(*summary, "max", &c.max)) return refuse("no summary max");
  const auto list = record.find("runs");
  if (list == record.end() || !list->is_array()) return refuse("no list of runs");
  const int64_t count = runs->get<int64_t>();
  // The summary's count must match the runs list: runs=3 with two entries is refused, and so is
  // runs=0.
  if (count < 1 || static_cast<size_t>(count) != list->size())
    return refuse("its summary does not count its runs");
  c.runs = static_cast<int32_t>(count);
  // The summary must be ordered: min 14.0, median 14.2 and max 14.6 pass, while a median above max
  // is refused.
  if (!(c.min <= c.median && c.median <= c.max)) return refuse("its summary is out of order");
  for (const nlohmann::json& run : *list) {
    double seconds = 0;
    if (!run.is_object() || !number_at(run, "seconds", &seconds)) return refuse("a run without seconds");
    c.seconds.push_back(seconds);
  }

  // The record's own non-empty series_id is used; otherwise the id is the hash of its content.
  c.series_id = string_at(record, "series_id").value_or(derived_series_id(record));
  c.time = string_at(record, "time");
  c.host = string_at(record, "host");
  c.tag = string_at(record, "tag");
  c.fingerprint_id = string_at(record, "fingerprint_id");
  // The program's own build and renderer, as the fingerprint tells them; else the record's.
  const nlohmann::json fingerprint = record.value("fingerprint", nlohmann::json());
  c.commit = string_at(fingerprint, "build_commit");
  if (!c.commit) c.commit = string_at(record.value("build", nlohmann::json()), "commit");
  c.renderer = string_at(fingerprint, "gl_renderer");
  if (!c.renderer) c.renderer = string_at(record.value("opengl", nlohmann::json()), "renderer");
  // The screen becomes "WxH", or "WxHxD" when a depth is present: width 1920, height 1080 and
  // depth 24 give "1920x1080x24".
  const nlohmann::json screen = record.value("screen", nlohmann::json());
  if (screen.is_object() && screen.value("width", nlohmann::json()).is_number_integer() &&
      screen.value("height", nlohmann::json()).is_number_integer()) {
    c.screen = std::to_string(screen["width"].get<int64_t>()) + "x" + std::to_string(screen["height"].get<int64_t>());
    if (screen.value("depth", nlohmann::json()).is_number_integer())
      *c.screen += "x" + std::to_string(screen["depth"].get<int64_t>());
  }
  *columns = std::move(c);
  return true;
}

// ================================================================================================
// Writing
// ================================================================================================

namespace {

// The run times are stored as JSON array text, which stored_from parses back.
std::string seconds_text(const std::vector<double>& seconds) {
  return nlohmann::json(seconds).dump();
}

bool append_text(Store* store, const nlohmann::json& record, const std::string& text,
                 Appended* appended, std::string* error, const std::optional<std::string>& tag) {
  SeriesColumns c;
  std::string why;
  if (!series_columns(record, &c, &why)) {
    *error = problem(*store, "cannot store it: " + why);
    return false;
  }
  // The tag argument overrides only the column; the stored record text keeps whatever tag it had.
  if (tag) c.tag = *tag;
  if (!begin_write(store, error)) return false;
  std::vector<Row> rows;
  // The RETURNING clause yields a row only when the insert happened. A series_id that already
  // exists yields no rows, and its id is looked up below within the same transaction.
  bool ok = run(store,
                "INSERT INTO series (series_id, stored_at, time, host, build_commit, renderer, screen,"
                " format_version, runs, median, min, max, seconds, record, tag, fingerprint_id)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)"
                " ON CONFLICT (series_id) DO NOTHING RETURNING id",
                {c.series_id, now_utc(), optional_value(c.time), optional_value(c.host),
                 optional_value(c.commit), optional_value(c.renderer), optional_value(c.screen),
                 int64_t{c.format_version}, int64_t{c.runs}, c.median, c.min, c.max,
                 seconds_text(c.seconds), text, optional_value(c.tag), optional_value(c.fingerprint_id)},
                &rows, error, "storing the series");
  Appended result;
  result.series_id = c.series_id;
  // added is true only for a new row; a repeated record still succeeds and reports the existing
  // id.
  result.added = ok && !rows.empty();
  if (ok && rows.empty()) {
    ok = run(store, "SELECT id FROM series WHERE series_id = $1", {c.series_id}, &rows, error,
             "finding the series stored before");
  }
  if (ok && rows.empty()) {
    *error = problem(*store, "the series " + c.series_id + " was neither stored nor found");
    ok = false;
  }
  if (!ok || !commit(store, error)) {
    roll_back(store);
    return false;
  }
  // rows[0] comes from either the insert or the lookup, and both select only id.
  result.id = integer_of(rows[0][0]);
  *appended = result;
  return true;
}

}  // namespace

bool append_series(Store* store, const nlohmann::json& record, Appended* appended,
                   std::string* error, const std::optional<std::string>& tag) {
  // Stores the record pretty-printed with two-space indent and a trailing newline.
  // append_record_text instead keeps the caller's text exactly as given.
  return append_text(store, record,
                     record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                     appended, error, tag);
}

bool append_record_text(Store* store, const std::string& text, Appended* appended,
                        std::string* error, const std::optional<std::string>& tag) {
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded()) {
    *error = problem(*store, "cannot store it: not JSON");
    return false;
  }
  return append_text(store, record, text, appended, error, tag);
}

// ================================================================================================
// Reading
// ================================================================================================

namespace {

// The column order here fixes the indexes 0 to 14 used by stored_from; record, when selected, is
// index 15.
const char* const SeriesFields =
    "id, series_id, time, host, tag, build_commit, renderer, screen, fingerprint_id,"
    " format_version, runs, median, min, max, seconds";

StoredSeries stored_from(const Row& row, bool whole) {
  StoredSeries s;
  s.id = integer_of(row[0]);
  s.series_id = text_of(row[1]).value_or("");
  s.time = text_of(row[2]).value_or("");
  s.host = text_of(row[3]).value_or("");
  s.tag = text_of(row[4]);
  s.commit = text_of(row[5]);
  s.renderer = text_of(row[6]);
  s.screen = text_of(row[7]);
  s.fingerprint_id = text_of(row[8]);
  s.format_version = static_cast<int32_t>(integer_of(row[9]));
  s.runs = static_cast<int32_t>(integer_of(row[10]));
  s.median = real_of(row[11]);
  s.min = real_of(row[12]);
  s.max = real_of(row[13]);
  // Seconds text that does not parse gives an empty list, and entries that are not numbers are
  // skipped.
  const nlohmann::json seconds = nlohmann::json::parse(text_of(row[14]).value_or("[]"), nullptr, false);
  if (seconds.is_array())
    for (const nlohmann::json& value : seconds)
      if (value.is_number()) s.seconds.push_back(value.get<double>());
  // The record is parsed only when whole is set and the column was selected. Text that does not
  // parse becomes null.
  if (whole && row.size() > 15) s.record = nlohmann::json::parse(text_of(row[15]).value_or(""), nullptr, false);
  if (s.record.is_discarded()) s.record = nullptr;
  return s;
}

bool get_where(Store* store, const std::string& where, const Value& key, StoredSeries* series,
               bool* found, std::string* error) {
  std::vector<Row> rows;
  // where must refer to key as $1, the only parameter passed.
  if (!run(store, std::string("SELECT ") + SeriesFields + ", record FROM series WHERE " + where, {key},
           &rows, error, "reading a series"))
    return false;
  *found = !rows.empty();
  if (*found) *series = stored_from(rows[0], true);
  return true;
}

}  // namespace

bool list_series(Store* store, const Selection& selection, std::vector<StoredSeries>* series,
                 std::string* error, bool whole_records) {
  std::string sql = std::string("SELECT ") + SeriesFields + (whole_records ? ", record" : "") +
                    " FROM series";
  std::vector<Value> params;
  std::string where;
  // Conditions are numbered by the count of parameters so far: with host and since given, the
  // clause is " WHERE host = $1 AND time >= $2".
  const auto add = [&](const char* condition, const std::optional<std::string>& value) {
    if (!value) return;
    params.emplace_back(*value);
    where += std::string(where.empty() ? " WHERE " : " AND ") + condition + " $" + std::to_string(params.size());
  };
  add("host =", selection.host);
  add("tag =", selection.tag);
  add("fingerprint_id =", selection.fingerprint_id);
  add("time >=", selection.since);
  // Series without a time come first, and ties are broken by id, so the order is stable.
  sql += where + " ORDER BY time ASC NULLS FIRST, id ASC";
  std::vector<Row> rows;
  if (!run(store, sql, params, &rows, error, "listing the series")) return false;
  // The output is cleared only after the query succeeds, so a failure leaves the caller's vector
  // untouched.
  series->clear();
  series->reserve(rows.size());
  for (const Row& row : rows) series->push_back(stored_from(row, whole_records));
  return true;
}

bool get_series(Store* store, int64_t id, StoredSeries* series, bool* found, std::string* error) {
  return get_where(store, "id = $1", id, series, found, error);
}

bool get_series_by_series_id(Store* store, const std::string& series_id, StoredSeries* series,
                             bool* found, std::string* error) {
  return get_where(store, "series_id = $1", series_id, series, found, error);
}

// Returns the record text exactly as stored, without parsing it; a NULL column gives an empty
// string.
bool get_record_text(Store* store, int64_t id, std::string* text, bool* found, std::string* error) {
  std::vector<Row> rows;
  if (!run(store, "SELECT record FROM series WHERE id = $1", {id}, &rows, error, "reading a series"))
    return false;
  *found = !rows.empty();
  if (*found) *text = text_of(rows[0][0]).value_or("");
  return true;
}
