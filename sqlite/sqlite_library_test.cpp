// Loads the built SQLite library as the host does (dlopen) and checks that every
// option it was built with is reported and works.
#define SQLITE_ENABLE_SESSION 1
// These switches must stand before the include: sqlite3.h declares some functions, such as the
// session ones, only under them, and SQ takes each function's type from its declaration. They do
// not change what the loaded library contains.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#define SQLITE_ENABLE_SNAPSHOT 1
#define SQLITE_ENABLE_NORMALIZE 1
#define SQLITE_ENABLE_STMT_SCANSTATUS 1
#define SQLITE_ENABLE_COLUMN_METADATA 1
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The library is opened on first use and never closed, so function pointers taken from it stay
// valid until the process ends. A failed open is recorded once, and the null handle is kept for
// later calls.
void* library() {
  static void* handle = [] {
    // RTLD_NOW makes an unresolved reference fail here and not in the middle of a test. RTLD_LOCAL
    // keeps the library's names out of the global lookup, so they are reached through dlsym.
    void* h = dlopen(SQLITE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) ADD_FAILURE() << dlerror();
    return h;
  }();
  return handle;
}

// F is a plain function type that SQ derives from the header's declaration, so calls through the
// result are checked like direct ones. A missing name throws, which GoogleTest reports as a
// failure of the running test.
template <typename F>
F* symbol(const char* name) {
  void* address = dlsym(library(), name);
  if (address == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
  return reinterpret_cast<F*>(address);
}

// Calls the library's own function of that name, never one linked in.
#define SQ(name) symbol<decltype(::name)>(#name)

// Owns one connection: the constructor opens it, creating the file if needed, or throws, and the
// destructor closes it. Tests hold it as a local, so it is closed before TearDown removes the
// directory.
class Db {
 public:
  explicit Db(const std::string& path) {
    if (SQ(sqlite3_open_v2)(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
  }
  ~Db() { SQ(sqlite3_close_v2)(db_); }
  sqlite3* get() const { return db_; }

  // Runs all statements in the string and stops at the first that fails. The message is copied
  // before it is freed, so it can still be printed. The ASSERT needs a void function and leaves
  // only this one; the calling test goes on.
  void exec(const std::string& sql) {
    char* error = nullptr;
    int rc = SQ(sqlite3_exec)(db_, sql.c_str(), nullptr, nullptr, &error);
    std::string text = error ? error : "";
    SQ(sqlite3_free)(error);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
  }

  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> rows;
    // ASSERT cannot be used in a function that returns a value. A failed prepare leaves the
    // statement null, so the loop is skipped and the result is empty.
    EXPECT_EQ(SQ(sqlite3_prepare_v2)(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql << ": " << SQ(sqlite3_errmsg)(db_);
    while (stmt && SQ(sqlite3_step)(stmt) == SQLITE_ROW) {
      const unsigned char* text = SQ(sqlite3_column_text)(stmt, 0);
      // SQL NULL arrives as a null pointer and is stored as the word NULL. The text is copied at
      // once because the next step invalidates the pointer.
      rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    SQ(sqlite3_finalize)(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // On Linux dlsym takes a null handle as the default search scope, which would look among the
    // program's own symbols. A fatal failure in SetUp skips the test body and so prevents that.
    ASSERT_NE(library(), nullptr);
    // An array and not a pointer to a literal, because mkdtemp overwrites the X characters in
    // place.
    char pattern[] = "/tmp/sqlite-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(SqliteLibrary, VersionAndThreadingMode) {
  // rfind with position 0 can match only at the start, so this is a prefix test: "3.53.1" gives 0,
  // "13.53.1" gives npos.
  EXPECT_EQ(std::string(SQ(sqlite3_libversion)()).rfind("3.53.", 0), 0u) << SQ(sqlite3_libversion)();
  // 2 is SQLite's multi-thread mode, in which threads may not use one connection at the same time.
  EXPECT_EQ(SQ(sqlite3_threadsafe)(), 2);
}

TEST_F(SqliteLibrary, ReportsEveryBuildOption) {
  // Names are given without the SQLITE_ prefix, and an option with a value matches only with that
  // value.
  for (const char* option :
       {"ENABLE_FTS3", "ENABLE_FTS4", "ENABLE_FTS5", "ENABLE_RTREE", "ENABLE_SESSION", "ENABLE_PREUPDATE_HOOK",
        "ENABLE_SNAPSHOT", "ENABLE_COLUMN_METADATA", "ENABLE_DBSTAT_VTAB", "ENABLE_MATH_FUNCTIONS",
        "ENABLE_NORMALIZE", "ENABLE_STMT_SCANSTATUS", "ENABLE_API_ARMOR", "THREADSAFE=2", "DEFAULT_PAGE_SIZE=4096"})
    EXPECT_EQ(SQ(sqlite3_compileoption_used)(option), 1) << option;
}

TEST_F(SqliteLibrary, FullTextSearch) {
  Db db(path("fts.db"));
  db.exec("CREATE VIRTUAL TABLE five USING fts5(body);"
          "INSERT INTO five VALUES ('the quick brown fox'), ('lazy dogs sleep');"
          "CREATE VIRTUAL TABLE four USING fts4(body);"
          "INSERT INTO four VALUES ('alpha beta'), ('gamma delta');"
          "CREATE VIRTUAL TABLE three USING fts3(body);"
          "INSERT INTO three VALUES ('one two');");
  EXPECT_EQ(db.column("SELECT body FROM five WHERE five MATCH 'fox'"), std::vector<std::string>{"the quick brown fox"});
  EXPECT_EQ(db.column("SELECT body FROM four WHERE four MATCH 'delta'"), std::vector<std::string>{"gamma delta"});
  EXPECT_EQ(db.column("SELECT body FROM three WHERE three MATCH 'two'"), std::vector<std::string>{"one two"});
}

TEST_F(SqliteLibrary, RtreeQuery) {
  Db db(path("rtree.db"));
  db.exec("CREATE VIRTUAL TABLE boxes USING rtree(id, minx, maxx, miny, maxy);"
          "INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30);");
  // Asks for boxes that contain the point (25, 25): box 2 spans 20 to 30 on both axes, box 1 ends
  // at 10.
  EXPECT_EQ(db.column("SELECT id FROM boxes WHERE minx <= 25 AND maxx >= 25 AND miny <= 25 AND maxy >= 25"),
            std::vector<std::string>{"2"});
}

TEST_F(SqliteLibrary, ChangesetRecordedAndApplied) {
  Db source(path("a.db"));
  Db target(path("b.db"));
  // Both databases need the same table, since a changeset carries rows and no schema. The primary
  // key is what identifies a row in it.
  const char* schema = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);";
  source.exec(schema);
  target.exec(schema);

  sqlite3_session* session = nullptr;
  ASSERT_EQ(SQ(sqlite3session_create)(source.get(), "main", &session), SQLITE_OK);
  ASSERT_EQ(SQ(sqlite3session_attach)(session, "t"), SQLITE_OK);
  // The session is attached before these changes because it records only what follows. Row 2 is
  // inserted and then updated, and the changeset keeps the net effect, one insert with 'deux'.
  source.exec("INSERT INTO t VALUES (1, 'one'), (2, 'two'); UPDATE t SET name = 'deux' WHERE id = 2;");
  int size = 0;
  void* changeset = nullptr;
  ASSERT_EQ(SQ(sqlite3session_changeset)(session, &size, &changeset), SQLITE_OK);
  // The session must go before its connection closes. The changeset buffer is separate and stays
  // valid until it is freed below.
  SQ(sqlite3session_delete)(session);
  ASSERT_GT(size, 0);

  // Any conflict aborts and rolls back the apply, which then returns an error and fails the
  // assertion.
  auto conflict = [](void*, int, sqlite3_changeset_iter*) { return SQLITE_CHANGESET_ABORT; };
  ASSERT_EQ(SQ(sqlite3changeset_apply)(target.get(), size, changeset, nullptr, conflict, nullptr), SQLITE_OK);
  SQ(sqlite3_free)(changeset);
  EXPECT_EQ(target.column("SELECT name FROM t ORDER BY id"), (std::vector<std::string>{"one", "deux"}));
}

TEST_F(SqliteLibrary, PreupdateHookFires) {
  Db db(path("hook.db"));
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);");
  struct Seen {
    std::vector<int> ops;
    std::vector<sqlite3_int64> old_values;
  } seen;
  SQ(sqlite3_preupdate_hook)(
      db.get(),
      [](void* arg, sqlite3* handle, int op, const char*, const char*, sqlite3_int64, sqlite3_int64) {
        auto* s = static_cast<Seen*>(arg);
        s->ops.push_back(op);
        // An insert has no old row to ask for. Column 1 is v, counted from 0 after id.
        if (op != SQLITE_INSERT) {
          sqlite3_value* old = nullptr;
          if (SQ(sqlite3_preupdate_old)(handle, 1, &old) == SQLITE_OK) s->old_values.push_back(SQ(sqlite3_value_int64)(old));
        }
      },
      &seen);
  db.exec("INSERT INTO t VALUES (1, 10); UPDATE t SET v = 11 WHERE id = 1; DELETE FROM t;");
  EXPECT_EQ(seen.ops, (std::vector<int>{SQLITE_INSERT, SQLITE_UPDATE, SQLITE_DELETE}));
  // The values just before each change: 10 before the update and 11 before the delete.
  EXPECT_EQ(seen.old_values, (std::vector<sqlite3_int64>{10, 11}));
}

TEST_F(SqliteLibrary, NormalizedSql) {
  Db db(path("norm.db"));
  db.exec("CREATE TABLE t (a INTEGER, b TEXT);");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(SQ(sqlite3_prepare_v2)(db.get(), "SELECT a FROM t WHERE b = 'secret' AND a > 42", -1, &stmt, nullptr), SQLITE_OK);
  const char* normalized = SQ(sqlite3_normalized_sql)(stmt);
  ASSERT_NE(normalized, nullptr);
  // The normalized text belongs to the statement, so it is copied and the statement finalized at
  // the end.
  std::string text = normalized;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("42"), std::string::npos) << text;
  EXPECT_NE(text.find('?'), std::string::npos) << text;
  SQ(sqlite3_finalize)(stmt);
}

TEST_F(SqliteLibrary, MathFunctionsDbstatAndPageSize) {
  Db db(path("misc.db"));
  db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);");
  // 4 + 2 + 8, with ".0" because the sum is a floating-point value.
  EXPECT_EQ(db.column("SELECT sqrt(16) + floor(2.7) + pow(2, 3)"), std::vector<std::string>{"14.0"});
  EXPECT_EQ(db.column("PRAGMA page_size"), std::vector<std::string>{"4096"});
  // dbstat has a row for each page, and a table with rows takes up at least one.
  auto pages = db.column("SELECT count(*) FROM dbstat WHERE name = 't'");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_GE(std::stoi(pages[0]), 1);
}

TEST_F(SqliteLibrary, StatementScanStatus) {
  Db db(path("scan.db"));
  db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);");
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(SQ(sqlite3_prepare_v2)(db.get(), "SELECT * FROM t", -1, &stmt, nullptr), SQLITE_OK);
  // Steps to the end so that the counters cover the complete scan.
  while (SQ(sqlite3_step)(stmt) == SQLITE_ROW) {
  }
  sqlite3_int64 loops = -1;
  EXPECT_EQ(SQ(sqlite3_stmt_scanstatus)(stmt, 0, SQLITE_SCANSTAT_NLOOP, &loops), 0);
  // The counter is of loops started and not of rows: three rows are read in one pass. The initial
  // -1 would show a value that was never written.
  EXPECT_EQ(loops, 1);
  SQ(sqlite3_finalize)(stmt);
}

TEST_F(SqliteLibrary, SnapshotOnWal) {
  const std::string file = path("wal.db");
  Db writer(file);
  writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  Db reader(file);
  // BEGIN alone takes no lock; the SELECT starts the read transaction that sqlite3_snapshot_get
  // needs. Snapshots also require WAL mode, set by the writer above.
  reader.exec("BEGIN; SELECT * FROM t;");
  sqlite3_snapshot* snapshot = nullptr;
  ASSERT_EQ(SQ(sqlite3_snapshot_get)(reader.get(), "main", &snapshot), SQLITE_OK);
  reader.exec("COMMIT;");
  writer.exec("INSERT INTO t VALUES (2);");

  // A snapshot can be opened only inside a transaction. The reader then sees the one row from
  // before the second insert, and both rows once it has committed.
  reader.exec("BEGIN;");
  ASSERT_EQ(SQ(sqlite3_snapshot_open)(reader.get(), "main", snapshot), SQLITE_OK);
  EXPECT_EQ(reader.column("SELECT count(*) FROM t"), std::vector<std::string>{"1"});
  reader.exec("COMMIT;");
  EXPECT_EQ(reader.column("SELECT count(*) FROM t"), std::vector<std::string>{"2"});
  SQ(sqlite3_snapshot_free)(snapshot);
}

TEST_F(SqliteLibrary, ColumnMetadata) {
  Db db(path("meta.db"));
  db.exec("CREATE TABLE people (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL COLLATE NOCASE);");
  const char* type = nullptr;
  const char* collation = nullptr;
  int not_null = 0, primary = 0, autoinc = 0;
  ASSERT_EQ(SQ(sqlite3_table_column_metadata)(db.get(), "main", "people", "name", &type, &collation, &not_null, &primary, &autoinc),
            SQLITE_OK);
  EXPECT_STREQ(type, "TEXT");
  EXPECT_STREQ(collation, "NOCASE");
  EXPECT_EQ(not_null, 1);
  EXPECT_EQ(primary, 0);
  ASSERT_EQ(SQ(sqlite3_table_column_metadata)(db.get(), "main", "people", "id", &type, &collation, &not_null, &primary, &autoinc),
            SQLITE_OK);
  EXPECT_EQ(primary, 1);
  EXPECT_EQ(autoinc, 1);
  // A column that does not exist must give an error, and not metadata left over from the previous
  // call.
  EXPECT_NE(SQ(sqlite3_table_column_metadata)(db.get(), "main", "people", "missing", &type, &collation, &not_null, &primary, &autoinc),
            SQLITE_OK);
}

TEST_F(SqliteLibrary, ApiArmorRefusesMisuse) {
  // With API armor a NULL statement is refused instead of dereferenced.
  EXPECT_EQ(SQ(sqlite3_step)(nullptr), SQLITE_MISUSE);
  EXPECT_EQ(SQ(sqlite3_exec)(nullptr, "SELECT 1", nullptr, nullptr, nullptr), SQLITE_MISUSE);
}

}  // namespace
