#include "schema/names.h"

#include "base/db.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace tarnel::schema {

namespace {

// One step of the lower-casing walk: the ASCII character a position yields, or 0 for "other".
// `i` advances past the consumed bytes. U+0130 yields "i" and then, as its second character
// (the combining dot above), "other"; `pending_other` carries that second character.
struct LowerWalker {
  std::string_view text;
  size_t i = 0;
  bool pending_other = false;

  bool done() const { return !pending_other && i >= text.size(); }

  // Returns the next lower-cased character: an ASCII byte, or 0 for a character that is not
  // ASCII after lower-casing.
  char next() {
    if (pending_other) {
      pending_other = false;
      return 0;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC4\xB0")) {  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
      i += 2;
      pending_other = true;
      return 'i';
    }
    if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      i += 3;
      return 'k';
    }
    // Any other non-ASCII character: skip its continuation bytes so that it counts once.
    ++i;
    while (i < text.size() && base::utf8::is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    return 0;
  }
};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string hash_prefix(std::string_view kind, size_t digits) {
  return base::sha256_hex(kind).substr(0, digits);
}

}  // namespace

std::string sanitize_kind_slug(std::string_view kind) {
  std::string slug;
  bool last_replaced = false;
  for (LowerWalker w{kind}; !w.done();) {
    char c = w.next();
    if (is_ascii_alnum(c)) {
      slug += c;
      last_replaced = false;
    } else if (!last_replaced) {
      slug += '_';
      last_replaced = true;
    }
  }
  size_t b = slug.find_first_not_of('_');
  if (b == std::string::npos) return "kind";
  size_t e = slug.find_last_not_of('_');
  return slug.substr(b, e - b + 1);
}

std::string projection_table_name(std::string_view prefix, std::string_view kind) {
  std::string slug = sanitize_kind_slug(kind);
  size_t max_slug = prefix.size() < 51 ? 51 - prefix.size() : 0;
  if (slug.size() > max_slug) slug.resize(max_slug);
  std::string name(prefix);
  name += '_';
  name += slug;
  name += '_';
  name += hash_prefix(kind, 10);
  return name;
}

std::string fts_kind_table_name(std::string_view kind) {
  return projection_table_name("fts_props", kind);
}

std::string vec_kind_table_name(std::string_view kind) {
  return projection_table_name("vec", kind);
}

std::string legacy_fts_kind_table_name(std::string_view kind) {
  std::string slug = sanitize_kind_slug(kind);
  std::string name = "fts_props_" + slug;
  if (name.size() < 64) return name;
  return "fts_props_" + slug.substr(0, 45) + "_" + hash_prefix(kind, 7);
}

std::string legacy_vec_kind_table_name(std::string_view kind) {
  return "vec_" + sanitize_kind_slug(kind);
}

std::string fts_column_name(std::string_view path, bool recursive) {
  if (path.size() >= 2 && path.starts_with("$.")) {
    path.remove_prefix(2);
  } else if (path.starts_with("$")) {
    path.remove_prefix(1);
  }
  std::string name;
  for (LowerWalker w{path}; !w.done();) {
    char c = w.next();
    if (c == '_' || is_ascii_alnum(c)) {
      name += c;
    } else if (name.empty() || name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  if (recursive) name += "_all";
  return name;
}

std::string quoted_column_list(std::span<const std::string> column_names) {
  std::string out;
  for (const std::string& c : column_names) {
    if (!out.empty()) out += ", ";
    out += base::quote_ident(c);
  }
  return out;
}

std::string fts_property_table_ddl(std::string_view table_name,
                                   std::span<const std::string> weighted_columns,
                                   std::string_view tokenizer, std::string_view schema_name) {
  std::string sql = "CREATE VIRTUAL TABLE IF NOT EXISTS ";
  if (!schema_name.empty()) sql.append(schema_name).append(".");
  sql += base::quote_ident(table_name);
  sql += " USING fts5(node_logical_id UNINDEXED, ";
  sql +=
      weighted_columns.empty() ? std::string("text_content") : quoted_column_list(weighted_columns);
  sql += ", tokenize='";
  for (char c : tokenizer) {
    if (c == '\'') sql += '\'';
    sql += c;
  }
  sql += "')";
  return sql;
}

}  // namespace tarnel::schema
