// Records, unions and enumerations declared as short tables, read straight from JSON text and
// written back as compact JSON.
//
// A record is a plain struct with a static json_record() listing its fields in order:
//
//   struct Example {
//     std::string logical_id;
//     std::optional<std::string> source_ref;
//     bool upsert = false;          // a defaulted field's default is the member's initializer
//     static constexpr auto json_record() {
//       return json::record("Example",
//                           json::required("logical_id", &Example::logical_id),
//                           json::nullable("source_ref", &Example::source_ref),
//                           json::defaulted("upsert", &Example::upsert));
//     }
//   };
//
// required: the key must be present (null only for a json::Value, which holds it as null);
// nullable: a std::optional member, none when the key is absent or null;
// defaulted: absent keeps the member's initial value, present is read by the member's kind;
// nullable_omissible: nullable, and also left off at the end of the array form like a defaulted;
// nullable_initial: a plain member that null, like an absent key, leaves at its initial value
// (its array element is needed like a nullable's);
// omitted_if_empty: a std::optional, std::vector or std::map whose key is written only when it
// holds something (read like defaulted, null reading as none for an optional).
// json::strict_record(...) refuses keys it does not declare; json::record(...) skips them.
//
// An internally tagged union is a struct holding a std::variant whose alternatives are records,
// listed with their tag values in the variant's order (two tags may share one record type):
//
//   struct FfiOperationalWrite {
//     std::variant<OperationalPayloadWrite, OperationalPayloadWrite, OperationalDelete> value;
//     static constexpr auto json_union() {
//       return json::tagged_union("FfiOperationalWrite", "type", &FfiOperationalWrite::value,
//                                 {"append", "put", "delete"});
//     }
//   };
//
// An untagged union is a struct holding a std::variant of value kinds, tried in the variant's
// order; a value that reads as none of them fails with "data did not match any variant of
// untagged enum {name}":
//
//   struct FilterValue {
//     std::variant<std::string, int64_t> value;
//     static constexpr auto json_untagged() {
//       return json::untagged("FilterValue", &FilterValue::value);
//     }
//   };
//
// A type whose JSON is shaped unlike the type itself (a tagged union read into a flat struct)
// names a record, union or value kind of that shape as JsonForm and makes itself from it; its
// messages are those of its form. It is written only when it also gives its form back:
//
//   struct Write {
//     using JsonForm = FfiOperationalWrite;
//     static Write from_json(FfiOperationalWrite&& form);  // read
//     FfiOperationalWrite to_json() const;                 // written
//   };
//
// An enumeration gets a function found by argument-dependent lookup beside it:
//
//   enum class FfiChunkPolicy { Preserve, Replace };
//   constexpr auto json_enum(json::Tag<FfiChunkPolicy>) {
//     return json::enum_values<FfiChunkPolicy>(
//         {{"preserve", FfiChunkPolicy::Preserve}, {"replace", FfiChunkPolicy::Replace}});
//   }
//
// Field kinds: std::string, bool, integers (range-checked: uint32_t, uint64_t, int64_t, ...),
// double, float (read as double and narrowed, infinite beyond its range), json::Number (any
// number, keeping whether it was written as an integer; refused as "f64"), std::vector<T>,
// std::optional<T>, json::Value (any JSON value), records, unions, untagged unions and
// enumerations. Written only (reading them does not compile): std::map<K, V> with text keys (an
// object whose keys are chosen at run time, in the map's order) and std::tuple<...> (an array of
// its elements, e.g. [start, end, "path"]).
// A text that holds JSON is a std::string like any other.
//
// read<T>(text) and write(value) are the entry points (write_bytes(value) for texts the engine
// hashes or stores itself, copying text that is not UTF-8 byte for byte); from_value<T>(value)
// reads a record or union out of an in-memory Value (a slot filter read again as a query step).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/json_error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tarnel::json {

// ---------------------------------------------------------------- declarations

enum class Presence : uint8_t { Required, Nullable, Defaulted };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

template <class C, class M>
struct Field {
  std::string_view name;
  M C::* member;
  Presence presence;
  bool null_keeps_initial = false;
  bool omit_empty = false;  // written only when the member holds something
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view name, M C::* member) {
  static_assert(!IsOptional<M>::value, "a required field is not optional; use nullable");
  return {name, member, Presence::Required};
}
template <class C, class M>
constexpr Field<C, M> nullable(std::string_view name, M C::* member) {
  static_assert(IsOptional<M>::value, "a nullable field must be a std::optional");
  return {name, member, Presence::Nullable};
}
// A nullable field that the array form may also leave off at its end, as if its key were
// absent (records whose array form says so; elsewhere a missing element fails).
template <class C, class M>
constexpr Field<C, M> nullable_omissible(std::string_view name, M C::* member) {
  static_assert(IsOptional<M>::value, "a nullable field must be a std::optional");
  return {name, member, Presence::Defaulted};
}
// A field left out of the written object when it holds nothing (an optional without a value, a
// vector or map without elements); read like a defaulted field.
template <class C, class M>
constexpr Field<C, M> omitted_if_empty(std::string_view name, M C::* member) {
  static_assert(IsOptional<M>::value || IsVector<M>::value || IsMap<M>::value,
                "only an optional, a vector or a map can be empty");
  return {name, member, Presence::Defaulted, false, true};
}
template <class C, class M>
constexpr Field<C, M> nullable_initial(std::string_view name, M C::* member) {
  static_assert(!IsOptional<M>::value, "a std::optional is nullable; use nullable");
  return {name, member, Presence::Nullable, true};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view name, M C::* member) {
  static_assert(!IsOptional<M>::value, "a defaulted field refuses null; use nullable");
  return {name, member, Presence::Defaulted};
}

template <class... F>
struct RecordTable {
  std::string_view name;
  bool refuse_unknown;
  std::tuple<F...> fields;
};

template <class... F>
constexpr RecordTable<F...> record(std::string_view name, F... fields) {
  static_assert(sizeof...(F) <= 64, "at most 64 fields");
  return {name, false, std::tuple<F...>(fields...)};
}
template <class... F>
constexpr RecordTable<F...> strict_record(std::string_view name, F... fields) {
  static_assert(sizeof...(F) <= 64, "at most 64 fields");
  return {name, true, std::tuple<F...>(fields...)};
}

// A variant without fields: any keys beside the tag are skipped.
struct NoFields {
  static constexpr auto json_record() { return record("NoFields"); }
  friend bool operator==(const NoFields&, const NoFields&) = default;
};

template <class U, class V, size_t N>
struct UnionTable {
  std::string_view name;
  std::string_view tag_key;
  V U::* member;
  std::array<std::string_view, N> tags;
};

template <class U, class V, size_t N>
constexpr UnionTable<U, V, N> tagged_union(std::string_view name, std::string_view tag_key,
                                           V U::* member, const std::string_view (&tags)[N]) {
  static_assert(std::variant_size_v<V> == N, "one tag per variant alternative");
  UnionTable<U, V, N> decl{name, tag_key, member, {}};
  for (size_t i = 0; i < N; ++i) decl.tags[i] = tags[i];
  return decl;
}

template <class U, class V>
struct UntaggedTable {
  std::string_view name;
  V U::* member;
};

template <class U, class V>
constexpr UntaggedTable<U, V> untagged(std::string_view name, V U::* member) {
  return {name, member};
}

template <class E>
struct Tag {};

template <class E>
struct EnumValue {
  std::string_view name;
  E value;
};

template <class E, size_t N>
constexpr std::array<EnumValue<E>, N> enum_values(const EnumValue<E> (&values)[N]) {
  std::array<EnumValue<E>, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = values[i];
  return out;
}

template <class T>
concept RecordType = requires { T::json_record(); };
template <class T>
concept UnionType = requires { T::json_union(); };
template <class T>
concept UntaggedType = requires { T::json_untagged(); };
template <class T>
concept FormType = requires { typename T::JsonForm; };
template <class T>
concept EnumType = std::is_enum_v<T> && requires { json_enum(Tag<T>{}); };
template <class T>
concept IntegerType = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The name of a value kind in "expected ..." texts.
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// ---------------------------------------------------------------- helpers (record.cpp)

namespace detail {

// What a record is called in messages: "struct X" or "struct variant U::V".
struct Expect {
  bool variant = false;
  std::string_view name;  // record or union name
  std::string_view tag;   // tag value of the variant
  std::string text() const;
  // "... with N elements" for too short an array form.
  std::string with_len(size_t n) const;
};

// Integer range check shared by both dialects; fails at `offset`.
bool take_integer(Reader& r, const Number& n, bool is_signed, int64_t min, uint64_t max,
                  std::string_view expected, size_t offset, int64_t& out_signed,
                  uint64_t& out_unsigned);
// A collected value as a Number, when it is one.
bool content_number(const Value& v, Number& n);
bool fail_content_type(Reader& r, const Value& v, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, const std::string_view* names, size_t count);
std::string unknown_field(std::string_view name, const std::string_view* names, size_t count);
std::string invalid_length(size_t n, std::string_view expected);
std::string no_untagged_variant(std::string_view name);
std::string elements_in_sequence(size_t n);

// Stream readers of the scalar kinds.
bool read_string_stream(Reader& r, std::string& out);
bool read_bool_stream(Reader& r, bool& out);
bool read_number_stream(Reader& r, Number& n, std::string_view expected);
bool read_null_stream(Reader& r);  // at a peeked 'n'

float narrow_to_f32(double d);

template <class T>
inline constexpr bool dependent_false = false;

template <class Decl, class Fn>
constexpr void for_each_field(const Decl& decl, Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        (fn(i++, f), ...);
      },
      decl.fields);
}

template <class Decl>
constexpr std::array<std::string_view, std::tuple_size_v<decltype(Decl::fields)>> field_names(
    const Decl& decl) {
  std::array<std::string_view, std::tuple_size_v<decltype(Decl::fields)>> names{};
  for_each_field(decl, [&](size_t i, const auto& f) { names[i] = f.name; });
  return names;
}

template <class Decl>
int field_index(const Decl& decl, std::string_view key) {
  int found = -1;
  std::apply(
      [&](const auto&... f) {
        int i = 0;
        ((found < 0 && f.name == key ? (found = i, 0) : 0, ++i), ...);
      },
      decl.fields);
  return found;
}

template <class Decl, class Fn>
bool with_field(const Decl& decl, int index, Fn&& fn) {
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        int i = 0;
        ((i++ == index ? (ok = fn(f), 0) : 0), ...);
      },
      decl.fields);
  return ok;
}

template <class E>
constexpr auto enum_table() {
  return json_enum(Tag<E>{});
}

}  // namespace detail

// ---------------------------------------------------------------- reading from text

template <class T>
bool read_stream(Reader& r, T& out);
template <class T>
bool read_content(Reader& r, const Value& v, T& out);

namespace detail {

// One field's value; null leaves a nullable_initial member as it is.
template <class F, class M>
bool read_field_stream(Reader& r, const F& f, M& member) {
  if (f.null_keeps_initial && r.peek_ws() == 'n') return read_null_stream(r);
  return read_stream(r, member);
}
template <class F, class M>
bool read_field_content(Reader& r, const F& f, const Value& v, M& member) {
  if (f.null_keeps_initial && v.is_null()) return true;
  return read_content(r, v, member);
}

template <class T>
bool read_record_stream(Reader& r, T& out, const Expect& expect) {
  static constexpr auto decl = T::json_record();
  int c = r.peek_ws();
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    for (;;) {
      int st = r.next_key(first, key);
      if (st < 0) return false;
      if (st == 0) break;
      int index = field_index(decl, key);
      if (index < 0) {
        if (decl.refuse_unknown) {
          static constexpr auto names = field_names(decl);
          return r.fail_after_key(ErrorCode::UnknownField,
                                  unknown_field(key, names.data(), names.size()));
        }
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      if (seen >> index & 1) {
        return r.fail_after_key(ErrorCode::DuplicateField, duplicate_field(key));
      }
      seen |= uint64_t{1} << index;
      if (!r.colon()) return false;
      if (!with_field(decl, index,
                      [&](const auto& f) { return read_field_stream(r, f, out.*(f.member)); }))
        return false;
    }
    r.bump();
    r.leave();
    bool ok = true;
    for_each_field(decl, [&](size_t i, const auto& f) {
      if (ok && f.presence == Presence::Required && !(seen >> i & 1))
        ok = r.fail(ErrorCode::MissingField, missing_field(f.name), r.pos());
    });
    return ok;
  }
  if (c == '[') {
    // The array form: the fields' values in field order; defaulted fields at the end may be left
    // off.
    constexpr size_t count = std::tuple_size_v<decltype(decl.fields)>;
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    bool ended = false;
    bool ok = true;
    for_each_field(decl, [&](size_t i, const auto& f) {
      if (!ok) return;
      if (!ended) {
        int st = r.next_element(first);
        if (st < 0) {
          ok = false;
          return;
        }
        ended = st == 0;
      }
      if (ended) {
        if (f.presence == Presence::Defaulted) return;
        r.bump();  // the ']'
        ok = r.fail(ErrorCode::InvalidLength, invalid_length(i, expect.with_len(count)), r.pos());
        return;
      }
      ok = read_field_stream(r, f, out.*(f.member));
    });
    if (!ok) return false;
    if (ended) {
      r.bump();
    } else if (!r.end_exact_array()) {
      return false;
    }
    r.leave();
    return true;
  }
  return r.invalid_type(expect.text());
}

template <class T>
bool read_record_content(Reader& r, const Value& v, T& out, const Expect& expect) {
  static constexpr auto decl = T::json_record();
  static constexpr size_t count = std::tuple_size_v<decltype(decl.fields)>;
  if (v.kind() == Value::Kind::Object) {
    uint64_t seen = 0;
    for (const auto& [key, value] : v.members()) {
      int index = field_index(decl, key);
      if (index < 0) {
        if (decl.refuse_unknown) {
          static constexpr auto names = field_names(decl);
          return r.fail_content(ErrorCode::UnknownField,
                                unknown_field(key, names.data(), names.size()));
        }
        continue;
      }
      if (seen >> index & 1) return r.fail_content(ErrorCode::DuplicateField, duplicate_field(key));
      seen |= uint64_t{1} << index;
      const Value& field_value = value;
      if (!with_field(decl, index, [&](const auto& f) {
            return read_field_content(r, f, field_value, out.*(f.member));
          }))
        return false;
    }
    bool ok = true;
    for_each_field(decl, [&](size_t i, const auto& f) {
      if (ok && f.presence == Presence::Required && !(seen >> i & 1))
        ok = r.fail_content(ErrorCode::MissingField, missing_field(f.name));
    });
    return ok;
  }
  if (v.kind() == Value::Kind::Array) {
    const auto& items = v.items();
    bool ok = true;
    for_each_field(decl, [&](size_t i, const auto& f) {
      if (!ok) return;
      if (i < items.size()) {
        ok = read_field_content(r, f, items[i], out.*(f.member));
      } else if (f.presence != Presence::Defaulted) {
        ok = r.fail_content(ErrorCode::InvalidLength, invalid_length(i, expect.with_len(count)));
      }
    });
    if (!ok) return false;
    if (items.size() > count)
      return r.fail_content(ErrorCode::InvalidLength,
                            invalid_length(items.size(), elements_in_sequence(count)));
    return true;
  }
  return fail_content_type(r, v, expect.text());
}

// Reads the variant at `index` of union U from its collected fields.
template <class U, size_t... I>
bool read_variant(Reader& r, size_t index, const Value& fields, U& out, std::index_sequence<I...>) {
  static constexpr auto decl = U::json_union();
  bool ok = true;
  ((index == I ? (
                     ok =
                         [&] {
                           auto& alt = (out.*(decl.member)).template emplace<I>();
                           return read_record_content(r, fields, alt,
                                                      Expect{true, decl.name, decl.tags[I]});
                         }(),
                     0)
               : 0),
   ...);
  return ok;
}

template <class U>
int tag_index(std::string_view tag) {
  static constexpr auto decl = U::json_union();
  for (size_t i = 0; i < decl.tags.size(); ++i)
    if (decl.tags[i] == tag) return static_cast<int>(i);
  return -1;
}

// A union from its collected object: the tag first, then the rest as the variant's fields.
template <class U>
bool read_union_object(Reader& r, Value&& object, U& out) {
  static constexpr auto decl = U::json_union();
  auto& members = object.members();
  size_t tag_at = members.size();
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].first == decl.tag_key) {
      tag_at = i;
      break;
    }
  }
  if (tag_at == members.size())
    return r.fail_content(ErrorCode::MissingField, missing_field(decl.tag_key));
  const Value& tag = members[tag_at].second;
  if (tag.kind() != Value::Kind::String) return fail_content_type(r, tag, "variant identifier");
  int index = tag_index<U>(tag.as_string());
  if (index < 0)
    return r.fail_content(ErrorCode::UnknownVariant,
                          unknown_variant(tag.as_string(), decl.tags.data(), decl.tags.size()));
  std::vector<Value::Member> rest;
  rest.reserve(members.size() - 1);
  for (size_t i = 0; i < members.size(); ++i) {
    if (i == tag_at) continue;
    if (members[i].first == decl.tag_key)
      return r.fail_content(ErrorCode::DuplicateField, duplicate_field(decl.tag_key));
    rest.push_back(std::move(members[i]));
  }
  return read_variant(r, static_cast<size_t>(index), Value::object_in_order(std::move(rest)), out,
                      std::make_index_sequence<decl.tags.size()>());
}

template <class U>
bool read_union_stream(Reader& r, U& out) {
  static constexpr auto decl = U::json_union();
  int c = r.peek_ws();
  if (c == '{') {
    Value object;
    if (!r.read_value(object, false)) return false;
    r.set_content_end(r.pos());
    return read_union_object(r, std::move(object), out);
  }
  if (c == '[') {
    // The array form: the tag first, then the variant's fields in order.
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    int st = r.next_element(first);
    if (st < 0) return false;
    if (st == 0) {
      r.bump();
      return r.fail(ErrorCode::MissingField, missing_field(decl.tag_key), r.pos());
    }
    if (r.peek_ws() != '"') return r.invalid_type("variant identifier");
    std::string_view tag;
    if (!r.read_string_view(tag)) return false;
    int index = tag_index<U>(tag);
    if (index < 0)
      return r.fail(ErrorCode::UnknownVariant,
                    unknown_variant(tag, decl.tags.data(), decl.tags.size()), r.pos());
    std::vector<Value> rest;
    for (;;) {
      st = r.next_element(first);
      if (st < 0) return false;
      if (st == 0) break;
      rest.emplace_back();
      if (!r.read_value(rest.back(), false)) return false;
    }
    r.bump();
    r.leave();
    r.set_content_end(r.pos());
    return read_variant(r, static_cast<size_t>(index), Value::array(std::move(rest)), out,
                        std::make_index_sequence<decl.tags.size()>());
  }
  std::string expected = "internally tagged enum ";
  expected += decl.name;
  return r.invalid_type(expected);
}

template <class U>
bool read_union_content(Reader& r, const Value& v, U& out) {
  static constexpr auto decl = U::json_union();
  if (v.kind() == Value::Kind::Object) return read_union_object(r, Value(v), out);
  if (v.kind() == Value::Kind::Array) {
    const auto& items = v.items();
    if (items.empty()) return r.fail_content(ErrorCode::MissingField, missing_field(decl.tag_key));
    if (items[0].kind() != Value::Kind::String)
      return fail_content_type(r, items[0], "variant identifier");
    int index = tag_index<U>(items[0].as_string());
    if (index < 0)
      return r.fail_content(
          ErrorCode::UnknownVariant,
          unknown_variant(items[0].as_string(), decl.tags.data(), decl.tags.size()));
    return read_variant(r, static_cast<size_t>(index),
                        Value::array(std::vector<Value>(items.begin() + 1, items.end())), out,
                        std::make_index_sequence<decl.tags.size()>());
  }
  std::string expected = "internally tagged enum ";
  expected += decl.name;
  return fail_content_type(r, v, expected);
}

// Reads `v` as the first alternative of U's variant that takes it. Each alternative is tried on
// a reader of its own, so a failed try leaves no error behind.
template <class U, size_t... I>
bool read_untagged_alternatives(const Value& v, U& out, std::index_sequence<I...>) {
  static constexpr auto decl = U::json_untagged();
  using V = std::remove_reference_t<decltype(out.*(decl.member))>;
  bool found = false;
  (
      [&] {
        if (found) return;
        Reader probe(std::string_view(), false);
        std::variant_alternative_t<I, V> alternative{};
        if (!read_content(probe, v, alternative)) return;
        (out.*(decl.member)).template emplace<I>(std::move(alternative));
        found = true;
      }(),
      ...);
  return found;
}

template <class U>
bool read_untagged(const Value& v, U& out) {
  static constexpr auto decl = U::json_untagged();
  using V = std::remove_reference_t<decltype(out.*(decl.member))>;
  return read_untagged_alternatives(v, out, std::make_index_sequence<std::variant_size_v<V>>());
}

// The whole value is read first; a value no alternative takes fails where the reader stands
// then, just past the value.
template <class U>
bool read_untagged_stream(Reader& r, U& out) {
  Value v;
  if (!r.read_value(v, true)) return false;
  if (read_untagged(v, out)) return true;
  return r.fail(ErrorCode::NoUntaggedVariant, no_untagged_variant(U::json_untagged().name),
                r.pos());
}

template <class U>
bool read_untagged_content(Reader& r, const Value& v, U& out) {
  if (read_untagged(v, out)) return true;
  return r.fail_content(ErrorCode::NoUntaggedVariant, no_untagged_variant(U::json_untagged().name));
}

template <class E>
bool enum_lookup(Reader& r, std::string_view name, E& out, bool content, size_t offset) {
  static constexpr auto table = enum_table<E>();
  for (const auto& entry : table) {
    if (entry.name == name) {
      out = entry.value;
      return true;
    }
  }
  std::array<std::string_view, table.size()> names{};
  for (size_t i = 0; i < table.size(); ++i) names[i] = table[i].name;
  std::string message = unknown_variant(name, names.data(), names.size());
  return content ? r.fail_content(ErrorCode::UnknownVariant, std::move(message))
                 : r.fail(ErrorCode::UnknownVariant, std::move(message), offset);
}

template <class E>
bool read_enum_stream(Reader& r, E& out) {
  int c = r.peek_ws();
  std::string_view name;
  if (c == '"') {
    if (!r.read_string_view(name)) return false;
    return enum_lookup(r, name, out, false, r.pos());
  }
  if (c == '{') {
    // The one-key object form {"value": null}.
    if (!r.enter()) return false;
    r.bump();
    if (r.peek_ws() != '"') return r.invalid_type("variant identifier");
    if (!r.read_string_view(name)) return false;
    if (!enum_lookup(r, name, out, false, r.pos())) return false;
    if (!r.colon()) return false;
    if (r.peek_ws() != 'n') return r.invalid_type("unit");
    if (!read_null_stream(r)) return false;
    int end = r.peek_ws();
    if (end == '}') {
      r.bump();
      r.leave();
      return true;
    }
    return r.fail_here(end < 0 ? ErrorCode::EofWhileParsingObject : ErrorCode::ExpectedValue);
  }
  return r.fail_peek(c < 0 ? ErrorCode::EofWhileParsingValue : ErrorCode::ExpectedValue);
}

template <class E>
bool read_enum_content(Reader& r, const Value& v, E& out) {
  if (v.kind() == Value::Kind::String) return enum_lookup(r, v.as_string(), out, true, 0);
  if (v.kind() == Value::Kind::Object) {
    if (v.members().size() != 1)
      return r.fail_content(ErrorCode::InvalidValue,
                            "invalid value: map, expected map with a single key");
    if (!enum_lookup(r, v.members()[0].first, out, true, 0)) return false;
    const Value& unit = v.members()[0].second;
    return unit.is_null() || fail_content_type(r, unit, "unit");
  }
  return fail_content_type(r, v, "string or map");
}

}  // namespace detail

// Reads one value of kind T from the text at the reader's position.
template <class T>
bool read_stream(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string_stream(r, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool_stream(r, out);
  } else if constexpr (IntegerType<T>) {
    Number n;
    if (!detail::read_number_stream(r, n, integer_name<T>())) return false;
    int64_t s = 0;
    uint64_t u = 0;
    if (!detail::take_integer(
            r, n, std::is_signed_v<T>, static_cast<int64_t>(std::numeric_limits<T>::min()),
            static_cast<uint64_t>(std::numeric_limits<T>::max()), integer_name<T>(), r.pos(), s, u))
      return false;
    out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    return true;
  } else if constexpr (std::is_same_v<T, Number>) {
    return detail::read_number_stream(r, out, "f64");
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    Number n;
    if (!detail::read_number_stream(r, n, std::is_same_v<T, double> ? "f64" : "f32")) return false;
    double d = n.kind == Number::Kind::U64   ? static_cast<double>(n.u)
               : n.kind == Number::Kind::I64 ? static_cast<double>(n.i)
                                             : n.d;
    if constexpr (std::is_same_v<T, float>)
      out = detail::narrow_to_f32(d);
    else
      out = d;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (r.peek_ws() == 'n') {
      if (!detail::read_null_stream(r)) return false;
      out.reset();
      return true;
    }
    out.emplace();
    return read_stream(r, *out);
  } else if constexpr (IsVector<T>::value) {
    if (r.peek_ws() != '[') return r.invalid_type("a sequence");
    if (!r.enter()) return false;
    r.bump();
    out.clear();
    bool first = true;
    for (;;) {
      int st = r.next_element(first);
      if (st < 0) return false;
      if (st == 0) break;
      out.emplace_back();
      if (!read_stream(r, out.back())) return false;
    }
    r.bump();
    r.leave();
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.read_value(out, true);
  } else if constexpr (RecordType<T>) {
    return detail::read_record_stream(r, out, detail::Expect{false, T::json_record().name, {}});
  } else if constexpr (UnionType<T>) {
    return detail::read_union_stream(r, out);
  } else if constexpr (UntaggedType<T>) {
    return detail::read_untagged_stream(r, out);
  } else if constexpr (FormType<T>) {
    typename T::JsonForm form{};
    if (!read_stream(r, form)) return false;
    out = T::from_json(std::move(form));
    return true;
  } else if constexpr (EnumType<T>) {
    return detail::read_enum_stream(r, out);
  } else {
    static_assert(detail::dependent_false<T>, "no JSON form for this type");
  }
}

// Reads one value of kind T from a union's collected value (the collected dialect: null reads
// "unit value" in messages, and every error is placed just past the union's object).
template <class T>
bool read_content(Reader& r, const Value& v, T& out) {
  using K = Value::Kind;
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind() != K::String) return detail::fail_content_type(r, v, "a string");
    out = v.as_string();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() != K::Bool) return detail::fail_content_type(r, v, "a boolean");
    out = v.as_bool();
    return true;
  } else if constexpr (IntegerType<T>) {
    Number n;
    if (!detail::content_number(v, n)) return detail::fail_content_type(r, v, integer_name<T>());
    int64_t s = 0;
    uint64_t u = 0;
    if (!detail::take_integer(r, n, std::is_signed_v<T>,
                              static_cast<int64_t>(std::numeric_limits<T>::min()),
                              static_cast<uint64_t>(std::numeric_limits<T>::max()),
                              integer_name<T>(), static_cast<size_t>(-1), s, u))
      return false;
    out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    return true;
  } else if constexpr (std::is_same_v<T, Number>) {
    return detail::content_number(v, out) || detail::fail_content_type(r, v, "f64");
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    Number n;
    if (!detail::content_number(v, n))
      return detail::fail_content_type(r, v, std::is_same_v<T, double> ? "f64" : "f32");
    if constexpr (std::is_same_v<T, float>)
      out = detail::narrow_to_f32(v.number());
    else
      out = v.number();
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_content(r, v, *out);
  } else if constexpr (IsVector<T>::value) {
    if (v.kind() != K::Array) return detail::fail_content_type(r, v, "a sequence");
    out.clear();
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
      out.emplace_back();
      if (!read_content(r, item, out.back())) return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    out.normalize();
    return true;
  } else if constexpr (RecordType<T>) {
    return detail::read_record_content(r, v, out, detail::Expect{false, T::json_record().name, {}});
  } else if constexpr (UnionType<T>) {
    return detail::read_union_content(r, v, out);
  } else if constexpr (UntaggedType<T>) {
    return detail::read_untagged_content(r, v, out);
  } else if constexpr (FormType<T>) {
    typename T::JsonForm form{};
    if (!read_content(r, v, form)) return false;
    out = T::from_json(std::move(form));
    return true;
  } else if constexpr (EnumType<T>) {
    return detail::read_enum_content(r, v, out);
  } else {
    static_assert(detail::dependent_false<T>, "no JSON form for this type");
  }
}

// Reads a whole text as one T: white space around it, nothing else after it.
template <class T>
base::Result<T, Error> read(std::string_view text) {
  Reader r(text);
  T out{};
  if (!read_stream(r, out) || !r.finish()) return base::err(r.take_error());
  return out;
}

// Reads T from an in-memory value by the rules of a union's collected object. Errors carry no
// place (line and column 0).
template <class T>
base::Result<T, Error> from_value(const Value& v) {
  Reader r(std::string_view(), false);
  T out{};
  if (!read_content(r, v, out)) return base::err(r.take_error());
  return out;
}

// ---------------------------------------------------------------- writing

template <class T>
void write_value(Writer& w, const T& v);

namespace detail {

template <class M>
bool holds_nothing(const M& m) {
  if constexpr (IsOptional<M>::value)
    return !m.has_value();
  else if constexpr (IsVector<M>::value || IsMap<M>::value)
    return m.empty();
  else
    return false;
}

template <class T>
void write_fields(Writer& w, const T& v, bool first) {
  static constexpr auto decl = T::json_record();
  for_each_field(decl, [&](size_t, const auto& f) {
    if (f.omit_empty && holds_nothing(v.*(f.member))) return;
    if (!first) w.raw(',');
    first = false;
    w.key(f.name);
    write_value(w, v.*(f.member));
  });
}

template <class U, size_t... I>
void write_union(Writer& w, const U& u, std::index_sequence<I...>) {
  static constexpr auto decl = U::json_union();
  const auto& alt = u.*(decl.member);
  ((alt.index() == I ? (w.raw('{'), w.key(decl.tag_key), w.string(decl.tags[I]),
                        write_fields(w, std::get<I>(alt), false), w.raw('}'), 0)
                     : 0),
   ...);
}

}  // namespace detail

// Appends v as compact JSON: records as objects with every field in order (none as null), unions
// with their tag key first, enumerations as their names.
template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (IntegerType<T>) {
    if constexpr (std::is_signed_v<T>)
      w.i64(v);
    else
      w.u64(v);
  } else if constexpr (std::is_same_v<T, Number>) {
    if (v.kind == Number::Kind::U64)
      w.u64(v.u);
    else if (v.kind == Number::Kind::I64)
      w.i64(v.i);
    else
      w.f64(v.d);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write_value(w, *v);
    else
      w.null();
  } else if constexpr (IsVector<T>::value) {
    w.raw('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.raw(',');
      first = false;
      write_value(w, item);
    }
    w.raw(']');
  } else if constexpr (IsMap<T>::value) {
    w.raw('{');
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) w.raw(',');
      first = false;
      w.string(key);
      w.raw(':');
      write_value(w, item);
    }
    w.raw('}');
  } else if constexpr (IsTuple<T>::value) {
    w.raw('[');
    std::apply(
        [&](const auto&... item) {
          bool first = true;
          ((first ? void(first = false) : w.raw(','), write_value(w, item)), ...);
        },
        v);
    w.raw(']');
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (RecordType<T>) {
    w.raw('{');
    detail::write_fields(w, v, true);
    w.raw('}');
  } else if constexpr (UnionType<T>) {
    detail::write_union(w, v, std::make_index_sequence<T::json_union().tags.size()>());
  } else if constexpr (UntaggedType<T>) {
    std::visit([&](const auto& alternative) { write_value(w, alternative); },
               v.*(T::json_untagged().member));
  } else if constexpr (FormType<T>) {
    write_value(w, v.to_json());
  } else if constexpr (EnumType<T>) {
    static constexpr auto table = detail::enum_table<T>();
    for (const auto& entry : table) {
      if (entry.value == v) return w.string(entry.name);
    }
    w.null();  // a value outside the table: nothing to name it by
  } else {
    static_assert(detail::dependent_false<T>, "no JSON form for this type");
  }
}

// Appends v to `out` as compact JSON. On failure `out` holds a partial text to be discarded.
template <class T>
base::Result<void, Error> write_into(std::string& out, const T& v,
                                     InvalidUtf8 invalid = InvalidUtf8::Fail) {
  Writer w(out, invalid);
  write_value(w, v);
  if (w.failed()) return base::err(w.error());
  return {};
}

// v as one compact JSON text, in a buffer first sized `reserve` bytes.
template <class T>
base::Result<std::string, Error> write(const T& v, size_t reserve = 128) {
  std::string out;
  out.reserve(reserve);
  auto r = write_into(out, v);
  if (!r.ok()) return base::err(std::move(r).error());
  return out;
}

// v as one compact JSON text with text that is not valid UTF-8 copied byte for byte, for texts
// the engine hashes or stores itself: they come out whole and the same every time. Cannot fail.
template <class T>
std::string write_bytes(const T& v) {
  std::string out;
  (void)write_into(out, v, InvalidUtf8::Copy);
  return out;
}

}  // namespace tarnel::json
