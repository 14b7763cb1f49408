/*
 * Makes a name fit for a one-line message. A first scan returns names without control bytes as
 * they stand, backslashes and quotes included; otherwise a second pass builds the $'...' form byte
 * by byte.
 */
#include "runtime/quoting.h"

#include <algorithm>
#include <cstdio>

namespace quillmere {
namespace {

// Taken as unsigned, so that bytes from 0x80 up do not turn negative and count as below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string QuotedName(std::string_view name) {
  if (std::none_of(name.begin(), name.end(), [](char c) { return IsControl(c); })) {
    return std::string(name);
  }
  std::string out = "$'";
  for (const char c : name) {
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        if (IsControl(static_cast<unsigned char>(c))) {
          char octal[8];
          // Three digits each time, so that a digit following in the name is not read as part of
          // the escape: byte 0x1b and then '1' gives \0331.
          std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
          out += octal;
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  return out;
}

}  // namespace quillmere
