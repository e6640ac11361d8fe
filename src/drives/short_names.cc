#include "drives/short_names.h"

#include <algorithm>
#include <map>
#include <set>

#include "wire/dos_name_rules.h"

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

// Up to |limit| usable characters of |part|, upper case; the rest is dropped.
std::string UsableChars(std::string_view part, size_t limit) {
  std::string out;
  for (char c : part) {
    if (out.size() == limit) break;
    if (IsDosNameChar(c)) out.push_back(UpperAscii(c));
  }
  return out;
}

}  // namespace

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
