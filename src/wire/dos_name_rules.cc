#include "wire/dos_name_rules.h"

namespace {

// The 11-character FCB form DOS compares: name padded to 8, extension to 3.
// For a pattern, '*' fills the rest of its part with '?'.
std::string FcbForm(std::string_view name) {
  std::string fcb(11, ' ');
  if (name == "." || name == "..") {
    fcb.replace(0, name.size(), name);
    return fcb;
  }
  size_t dot = name.find('.');
  std::string_view parts[2] = {name.substr(0, dot),
                               dot == std::string_view::npos ? std::string_view()
                                                             : name.substr(dot + 1)};
  const size_t widths[2] = {8, 3};
  size_t offset = 0;
  for (int p = 0; p < 2; ++p) {
    size_t i = 0;
    for (char c : parts[p]) {
      if (i == widths[p]) break;
      if (c == '*') {
        for (; i < widths[p]; ++i) fcb[offset + i] = '?';
        break;
      }
      fcb[offset + i++] = UpperAscii(c);
    }
    offset += widths[p];
  }
  return fcb;
}

}  // namespace

// Upper case for ASCII letters and for the ISO-8859-1 letters U+00E0 to
// U+00FE (but U+00F7), whose UTF-8 form is C3 A0 to C3 BE.
std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    auto byte = static_cast<unsigned char>(out[i]);
    if (byte == 0xC3 && i + 1 < out.size()) {
      auto next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0xA0 && next <= 0xBE && next != 0xB7) {
        out[i + 1] = static_cast<char>(next - 0x20);
      }
      ++i;
    } else {
      out[i] = UpperAscii(out[i]);
    }
  }
  return out;
}

bool HasDosWildcards(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

bool MatchesDosPattern(std::string_view pattern, std::string_view short_name) {
  std::string p = FcbForm(pattern);
  std::string n = FcbForm(short_name);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '?' && p[i] != n[i]) return false;
  }
  return true;
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && FoldCase(a) == FoldCase(b);
}
