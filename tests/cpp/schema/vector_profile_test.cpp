/*
 * Tests how SchemaManager creates and records vec0 vector tables. The kind form derives the table
 * name and writes both a vector_profiles row and a 'vec' projection profile. The named form takes
 * the table name as given and writes only the vector_profiles row. Each test loads sqlite-vec once
 * per process and then works on a freshly bootstrapped database file. The tests cover the stored
 * rows, nearest-neighbour answers, how a dimension change rebuilds the table, and which dimensions
 * are refused.
 */
#include "schema/vector_profile.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "schema/bootstrap.h"
#include "schema/names.h"
#include "test_util.h"

namespace tarnel::schema::testing {
namespace {

// Registers vec0 for every connection opened afterwards in this process (once).
void register_vec0() {
  // The static lambda runs only on the first call. A failure to load the library or to find its
  // entry point is kept as false, so every later test fails the assertion below instead of
  // retrying.
  static bool registered = [] {
    void* lib = dlopen(TARNEL_DEFAULT_VEC0_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    void* init = dlsym(lib, "sqlite3_vec_init");
    if (init == nullptr) return false;
    base::ensure_sqlite_configured();
    // An auto extension is loaded into each connection opened after this call, which is why SetUp
    // calls this before opening its database.
    return sqlite3_auto_extension(reinterpret_cast<void (*)()>(init)) == SQLITE_OK;
  }();
  ASSERT_TRUE(registered) << "cannot load " << TARNEL_DEFAULT_VEC0_PATH;
}

// Writes each float's bit pattern as four bytes, lowest byte first, which is the float32 blob
// layout vec0 reads. For example, {1.0f} gives bits 0x3F800000 and bytes 00 00 80 3F.
std::string f32_blob(std::initializer_list<float> values) {
  std::string out;
  for (float f : values) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  return out;
}

class VectorProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_vec0();
    db_ = open_rw(dir_.file("v.db"));
    ASSERT_TRUE(SchemaManager().bootstrap(db_).ok());
  }
  // dir_ is declared before db_, so the connection is destroyed before the directory holding its
  // file is removed.
  ScratchDir dir_;
  base::Db db_;
};

TEST_F(VectorProfileTest, KindTableTakesBlobsAndAnswersNearestNeighbours) {
  ASSERT_TRUE(SchemaManager().ensure_vec_kind_profile(db_, "Document", 3).ok());
  const std::string table = "vec_document_d6bd8c0aee";
  EXPECT_EQ(scalar(db_,
                   "SELECT profile || '|' || table_name || '|' || dimension || '|' || enabled "
                   "FROM vector_profiles"),
            "Document|" + table + "|3|1");
  EXPECT_EQ(scalar(db_,
                   "SELECT config_json FROM projection_profiles WHERE kind = 'Document' "
                   "AND facet = 'vec'"),
            "{\"table_name\":\"" + table + "\",\"dimensions\":3}");

  auto ins = db_.prepare("INSERT INTO " + base::quote_ident(table) +
                         " (chunk_id, embedding) VALUES (?1, ?2)");
  ASSERT_TRUE(ins.ok()) << ins.error().message;
  const std::pair<const char*, std::string> vectors[] = {
      {"far", f32_blob({-1.0f, 0.0f, 0.0f})},
      {"near", f32_blob({0.9f, 0.1f, 0.0f})},
      {"mid", f32_blob({0.0f, 1.0f, 0.0f})},
  };
  for (const auto& [id, blob] : vectors) {
    ASSERT_TRUE(ins->bind_text(1, id).ok());
    ASSERT_TRUE(ins->bind_blob(2, blob.data(), blob.size()).ok());
    auto r = ins->run();
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  auto knn = db_.prepare("SELECT chunk_id FROM " + base::quote_ident(table) +
                         " WHERE embedding MATCH ?1 ORDER BY distance LIMIT 2");
  ASSERT_TRUE(knn.ok()) << knn.error().message;
  // The query vector is given as JSON text while the rows went in as blobs. Measured from [1,0,0]
  // by vec0's default Euclidean distance, near is about 0.14 away, mid about 1.41 and far 2, so
  // the two closest are near, then mid.
  ASSERT_TRUE(knn->bind_text(1, "[1.0, 0.0, 0.0]").ok());
  std::vector<std::string> ids;
  for (;;) {
    auto row = knn->step();
    ASSERT_TRUE(row.ok()) << row.error().message;
    if (!*row) break;
    ids.push_back(knn->column_text(0));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"near", "mid"}));

  // A later bootstrap reports the enabled profile.
  auto report = SchemaManager().bootstrap(db_);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->vector_profile_enabled);
}

TEST_F(VectorProfileTest, RepeatedCallsKeepTheTableUntilTheDimensionChanges) {
  const std::string table = "vec_document_d6bd8c0aee";
  ASSERT_TRUE(SchemaManager().ensure_vec_kind_profile(db_, "Document", 3).ok());
  // Setting both timestamps to 1 lets the end of the test see that a dimension change keeps
  // created_at but moves active_at past 1.
  exec_ok(db_, "UPDATE projection_profiles SET created_at = 1, active_at = 1");
  exec_ok(db_, "INSERT INTO " + table + " (chunk_id, embedding) VALUES ('c1', '[1,2,3]')");
  ASSERT_TRUE(SchemaManager().ensure_vec_kind_profile(db_, "Document", 3).ok());
  // The same dimension keeps the table and its vectors.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM " + table), "1");
  EXPECT_EQ(*vec_table_dimension(db_, table).value(), 3u);

  // Another dimension: no table of the old size stays behind the new records.
  ASSERT_TRUE(SchemaManager().ensure_vec_kind_profile(db_, "Document", 5).ok());
  // The same name still belongs to exactly one table, now five dimensions wide, and the old row is
  // gone.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM sqlite_master WHERE name = '" + table + "'"), "1");
  EXPECT_EQ(*vec_table_dimension(db_, table).value(), 5u);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM " + table), "0");
  exec_ok(db_, "INSERT INTO " + table + " (chunk_id, embedding) VALUES ('c1', '[1,2,3,4,5]')");
  EXPECT_EQ(rows(db_, "SELECT profile, dimension, enabled FROM vector_profiles"),
            std::vector<std::string>{"Document|5|1"});
  EXPECT_EQ(rows(db_, "SELECT config_json, created_at, active_at > 1 FROM projection_profiles"),
            std::vector<std::string>{"{\"table_name\":\"" + table + "\",\"dimensions\":5}|1|1"});
  // A missing table is a successful lookup with no dimension, not an error.
  EXPECT_FALSE(vec_table_dimension(db_, "vec_missing").value().has_value());
}

TEST_F(VectorProfileTest, NamedProfileTableNameIsQuoted) {
  // The table name contains double quotes, so creation only works if the name is quoted as an
  // identifier. The profile '*' is stored as given.
  ASSERT_TRUE(SchemaManager().ensure_vector_profile(db_, "*", "my \"vectors\"", 2).ok());
  EXPECT_TRUE(db_.has_table("my \"vectors\"").value());
  EXPECT_EQ(rows(db_, "SELECT profile, table_name, dimension, enabled FROM vector_profiles"),
            std::vector<std::string>{"*|my \"vectors\"|2|1"});
  // Only the kind form writes a projection profile.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM projection_profiles"), "0");
}

TEST_F(VectorProfileTest, DimensionBeyondSigned64BitsIsRefused) {
  // 2^63 is 9223372036854775808, one past the largest signed 64-bit value.
  const size_t dim = size_t{1} << 63;
  // vec0 itself refuses such a table...
  auto fresh = SchemaManager().ensure_vector_profile(db_, "big", "vec_big", dim);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().kind(), SchemaError::Kind::Sqlite);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM vector_profiles"), "0");

  // ...and over an existing table, whose creation is skipped, the dimension is refused before
  // it can be recorded.
  ASSERT_TRUE(SchemaManager().ensure_vector_profile(db_, "big", "vec_big", 3).ok());
  // vec_big already exists, so table creation is skipped and the i64 fit check is what refuses the
  // dimension. The stored dimension stays 3.
  auto over = SchemaManager().ensure_vector_profile(db_, "big", "vec_big", dim);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "sqlite error: vector dimension 9223372036854775808 does not fit in i64");
  EXPECT_EQ(rows(db_, "SELECT profile, dimension FROM vector_profiles"),
            std::vector<std::string>{"big|3"});
}

// The limit the engine checks dimensions against is the one sqlite-vec itself enforces.
TEST_F(VectorProfileTest, LargestDimensionIsTheOneVec0Accepts) {
  // Both ends of the range are checked: the limit itself creates a table, one more is refused with
  // a message containing "too large", and zero is refused too.
  EXPECT_TRUE(SchemaManager().ensure_vec_kind_profile(db_, "Widest", kMaxVectorDimension).ok());
  auto over = SchemaManager().ensure_vec_kind_profile(db_, "Over", kMaxVectorDimension + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().message().find("too large"), std::string::npos) << over.error().message();
  EXPECT_FALSE(SchemaManager().ensure_vec_kind_profile(db_, "Zero", 0).ok());
}

}  // namespace
}  // namespace tarnel::schema::testing
