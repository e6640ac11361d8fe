#include "platform/dos_names.h"

#include <algorithm>
#include <map>
#include <set>

bool IsDosNameChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

namespace {

bool AllDosNameChars(std::string_view part) {
  return std::all_of(part.begin(), part.end(), IsDosNameChar);
}

char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Up to |limit| usable characters of |part|, upper case; the rest is dropped.
std::string UsableChars(std::string_view part, size_t limit) {
  std::string out;
  for (char c : part) {
    if (out.size() == limit) break;
    if (IsDosNameChar(c)) out.push_back(UpperAscii(c));
  }
  return out;
}

// What a mangled name is built from: up to six characters of the stem and
// up to three of the extension, upper case.
struct MangleKey {
  std::string base;
  std::string extension;
  bool operator<(const MangleKey& other) const {
    return base != other.base ? base < other.base : extension < other.extension;
  }
};

MangleKey MangleKeyOf(std::string_view host) {
  std::string_view stem = host;
  while (!stem.empty() && stem.front() == '.') stem.remove_prefix(1);
  std::string_view ext;
  size_t dot = stem.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    ext = stem.substr(dot + 1);
    stem = stem.substr(0, dot);
  }
  MangleKey key{UsableChars(stem, 6), UsableChars(ext, 3)};
  if (key.base.empty()) key.base.push_back('_');
  return key;
}

// The mangled name numbered |n|: the base gives way to a long number.
std::string MangledName(const MangleKey& key, int n) {
  // Built in two steps: g++ 12 sees a false overlap (-Wrestrict) in a
  // literal + std::string at -O3.
  std::string tail(1, '~');
  tail += std::to_string(n);
  std::string base = key.base;
  if (base.size() + tail.size() > 8) base.resize(tail.size() < 8 ? 8 - tail.size() : 0);
  std::string name = base + tail;
  if (!key.extension.empty()) name += "." + key.extension;
  return name;
}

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

bool IsDosShortName(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view stem = name.substr(0, dot);
  if (stem.empty() || stem.size() > 8 || !AllDosNameChars(stem)) return false;
  if (dot == std::string_view::npos) return true;
  std::string_view ext = name.substr(dot + 1);
  return !ext.empty() && ext.size() <= 3 && AllDosNameChars(ext);
}

std::vector<std::string> AssignShortNames(const std::vector<std::string>& host_names) {
  std::vector<size_t> order(host_names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return host_names[a] < host_names[b]; });

  // Every host name's upper-case form is taken, so that no mangled name can
  // equal another entry's host name ignoring case.
  std::multiset<std::string> upper;
  for (const std::string& name : host_names) upper.insert(ToUpperAscii(name));
  std::set<std::string> taken(upper.begin(), upper.end());

  std::vector<std::string> shorts(host_names.size());
  for (size_t i : order) {
    std::string up = ToUpperAscii(host_names[i]);
    if (IsDosShortName(host_names[i]) && upper.count(up) == 1) shorts[i] = up;
  }
  // Each key's numbers are handed out in turn: a number below its counter is
  // taken already, so a directory of many similar names costs no search.
  std::map<MangleKey, int> next_number;
  for (size_t i : order) {
    if (!shorts[i].empty()) continue;
    MangleKey key = MangleKeyOf(host_names[i]);
    int& n = next_number.try_emplace(key, 1).first->second;
    for (;; ++n) {
      std::string candidate = MangledName(key, n);
      if (taken.insert(candidate).second) {
        shorts[i] = std::move(candidate);
        ++n;
        break;
      }
    }
  }
  return shorts;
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
