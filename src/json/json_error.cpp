/*
 * Turns JSON error codes and values into message text: fixed texts for syntax codes, the place
 * suffix of read errors, and helpers that format lists of names, quoted strings and variant names
 * for record errors.
 */
#include "json/json_error.h"

#include "base/strings.h"

namespace tarnel::json {

std::string_view syntax_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::EofWhileParsingList:
      return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject:
      return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString:
      return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue:
      return "EOF while parsing a value";
    case ErrorCode::ExpectedColon:
      return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case ErrorCode::ExpectedIdent:
      return "expected ident";
    case ErrorCode::ExpectedValue:
      return "expected value";
    case ErrorCode::InvalidEscape:
      return "invalid escape";
    case ErrorCode::KeyMustBeAString:
      return "key must be a string";
    case ErrorCode::InvalidNumber:
      return "invalid number";
    case ErrorCode::NumberOutOfRange:
      return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case ErrorCode::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::LoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case ErrorCode::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case ErrorCode::TrailingComma:
      return "trailing comma";
    case ErrorCode::TrailingCharacters:
      return "trailing characters";
    case ErrorCode::RecursionLimitExceeded:
      return "recursion limit exceeded";
    // Shape and writing codes fall here and get an empty text, since their message is built per
    // error.
    default:
      return {};
  }
}

std::string Error::display() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string one_of(const std::string_view* names, size_t count) {
  std::string out;
  auto tick = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  // Zero names gives the word nothing; exactly two are joined by or with no comma; three or more
  // get the "one of" prefix and commas.
  if (count == 0) return "nothing";
  if (count == 1) {
    tick(names[0]);
  } else if (count == 2) {
    tick(names[0]);
    out += " or ";
    tick(names[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i) out += ", ";
      tick(names[i]);
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  return base::quoted_for_message(s, base::QuoteUnit::kBytes);
}

std::string camel_case(std::string_view tag) {
  std::string out;
  // Starts true so the first character is capitalised; each underscore is dropped and capitalises
  // the next character, and only ASCII lowercase letters change, so "x_9y" gives "X9y" because the
  // digit uses up the capitalisation.
  bool upper = true;
  for (char c : tag) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += (upper && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

}  // namespace tarnel::json
