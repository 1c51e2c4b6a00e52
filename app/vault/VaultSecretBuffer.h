// Growing strings and string lists that carry passwords: each growth moves
// the text by hand and wipes the block left behind, which std::string and
// std::vector would free as it is.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VaultSecret.h"

namespace passvlt {

inline void ReserveWiping(std::string& out, size_t needed) {
  if (needed <= out.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(needed, 2 * out.capacity()));
  bigger.append(out);
  WipeString(out);
  out.swap(bigger);
}

inline void AppendWiping(std::string& out, std::string_view more) {
  ReserveWiping(out, out.size() + more.size());
  out.append(more);
}

inline void AppendWiping(std::string& out, char c) {
  ReserveWiping(out, out.size() + 1);
  out += c;
}

// A CSV field: quoted (inner quotes doubled) when it holds one of `specials`.
inline void AppendCsvFieldWiping(std::string& out, std::string_view v, std::string_view specials) {
  if (v.find_first_of(specials) == std::string_view::npos) return AppendWiping(out, v);
  AppendWiping(out, '"');
  for (char c : v) {
    if (c == '"') AppendWiping(out, '"');
    AppendWiping(out, c);
  }
  AppendWiping(out, '"');
}

// Short strings live inside the vector's own storage, so its growth is
// done by hand too.
inline void PushBackWiping(std::vector<std::string>& v, std::string&& s) {
  if (v.size() == v.capacity()) {
    std::vector<std::string> bigger;
    bigger.reserve(std::max<size_t>(4, 2 * v.capacity()));
    for (std::string& e : v) bigger.push_back(std::move(e));
    for (std::string& e : v) WipeString(e);
    v.swap(bigger);
  }
  v.push_back(std::move(s));
  WipeString(s);
}

inline void WipeStrings(std::vector<std::string>& v) {
  for (std::string& s : v) WipeString(s);
}

// Wipes a string when the scope ends, on every path.
class TWipeOnExit {
 public:
  explicit TWipeOnExit(std::string& s) : s_(s) {}
  ~TWipeOnExit() { WipeString(s_); }
  TWipeOnExit(const TWipeOnExit&) = delete;
  TWipeOnExit& operator=(const TWipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace passvlt
