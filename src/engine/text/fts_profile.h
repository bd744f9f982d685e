// A kind's FTS tokenizer profile: the tokenizer text with which the kind's property FTS table is
// created, stored as the kind's 'fts' row of projection_profiles. Writing a profile rebuilds
// nothing; it takes effect the next time the kind's table is created or reshaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/db.h"
#include "engine/runtime/runtime.h"
#include "json/record.h"

namespace tarnel::engine {

struct FtsProfile {
  std::string kind;
  std::string tokenizer;
  std::optional<int64_t> active_at;  // Unix seconds of the last write
  int64_t created_at = 0;            // Unix seconds of the first write

  static constexpr auto json_record() {
    using T = FtsProfile;
    return json::record(
        "FtsProfile", json::required("kind", &T::kind), json::required("tokenizer", &T::tokenizer),
        json::nullable("active_at", &T::active_at), json::required("created_at", &T::created_at));
  }
  bool operator==(const FtsProfile&) const = default;
};

// A request to set a kind's profile: the tokenizer text or a preset name.
struct SetFtsProfileRequest {
  std::string kind;
  std::string tokenizer;

  static constexpr auto json_record() {
    using T = SetFtsProfileRequest;
    return json::record("SetFtsProfileRequest", json::required("kind", &T::kind),
                        json::required("tokenizer", &T::tokenizer));
  }
};

// Letters and digits of any script (the Unicode Alphabetic property, or a number of category
// Nd, Nl or No).
bool is_unicode_alphanumeric(uint32_t cp);

// The tokenizer text a preset name stands for (TOKENIZER_PRESETS, matched byte for byte), or the
// argument itself when it names no preset.
std::string_view resolve_tokenizer_preset(std::string_view tokenizer);

// Tokenizer texts go into the tokenize clause of CREATE VIRTUAL TABLE, so only letters, digits
// and the characters ' . _ - $ @ and space are accepted (the empty text too). Fails with Bridge
// "invalid tokenizer string: {}", the text quoted with backslash escapes.
EngineStatus check_tokenizer_text(std::string_view tokenizer);

// Whether FTS5 can make a table with `tokenizer` (checked with check_tokenizer_text first): makes
// one in the temp schema of `db` and rolls it back. Fails with Bridge "invalid tokenizer string:
// {}: {}", the text `given` quoted as check_tokenizer_text quotes it and SQLite's message, or
// with Sqlite when the savepoint cannot be taken or undone.
EngineStatus check_tokenizer_builds(base::Db& db, std::string_view given,
                                    std::string_view tokenizer);

// The kind's profile, or nullopt when it has no 'fts' row. A row whose tokenizer is not text
// fails with Sqlite.
EngineResult<std::optional<FtsProfile>> read_fts_profile(base::Db& db, std::string_view kind);

// Upserts the kind's profile with `tokenizer` as given (one autocommit statement; the caller has
// resolved and checked it), then reads it back. A first write sets created_at and active_at, a
// later one replaces the tokenizer and active_at. Fails with Sqlite.
EngineResult<FtsProfile> write_fts_profile(base::Db& db, std::string_view kind,
                                           std::string_view tokenizer);

}  // namespace tarnel::engine
