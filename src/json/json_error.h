// Errors of the JSON layer: every failure of reading a text into a record or writing a record as
// text. A read error carries its place in the text (line from 1, column in bytes from the start of
// that line), which callers quote to Python verbatim.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::json {

enum class ErrorCode : uint8_t {
  // Syntax of the text.
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  KeyMustBeAString,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterInString,
  LoneLeadingSurrogate,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
  // Shape of the records; these carry a formatted message.
  InvalidType,
  InvalidValue,
  InvalidLength,
  MissingField,
  DuplicateField,
  UnknownVariant,
  UnknownField,
  NoUntaggedVariant,
  // Writing.
  InvalidUtf8,
};

// The fixed text of a syntax error code (empty for the shape and writing codes, whose text is
// built per error).
std::string_view syntax_text(ErrorCode code);

struct Error {
  ErrorCode code = ErrorCode::EofWhileParsingValue;
  std::string message;  // the text without its place
  uint64_t line = 0;    // 0 for writing errors, which have no place
  uint64_t column = 0;

  // The message as callers quote it: "{message} at line {line} column {column}" for read errors,
  // the bare message for writing errors.
  std::string display() const;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the list of accepted names in messages.
std::string one_of(const std::string_view* names, size_t count);

// A string as it appears inside "invalid type" messages: in double quotes, with quotes,
// backslashes and control characters escaped and everything else kept.
std::string quoted(std::string_view s);

// A tag value turned into the variant's name in messages: "filter_kind_eq" -> "FilterKindEq".
std::string camel_case(std::string_view tag);

}  // namespace tarnel::json
