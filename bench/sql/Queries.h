// The SQL benchmark's statements in both dialects, the category table and
// the answer text every side prints, shared by the driver (the engine) and
// its SQL peers.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Workload.h"

namespace sqlbench {

constexpr int kRows = 100000;
constexpr int kInserts = 10000;
// DateSet spreads evenly over 3650 days from day 735600: the first 365 days
// hold about a tenth of the rows, the first 1825 about half.
constexpr int32_t kFirstDay = 735600;
constexpr int32_t kUpdateBefore = kFirstDay + 365, kDeleteBefore = kFirstDay + 1825;

struct TQuery {
  const char* Name;
  std::string Orb, Peer;
  bool Ordered;  // the answer keeps the row order
};

// The reads; then the changes, in the order they run.
inline std::vector<TQuery> Reads() {
  return {
      {"join", "SELECT LC.Service, CT.Code FROM LC JOIN CT ON LC.CAT = CT.CAT",
       "SELECT LC.Service, CT.Code FROM LC JOIN CT ON LC.CAT = CT.CAT", false},
      {"group_count", "SELECT CAT, COUNT(*) FROM LC GROUP BY CAT", "SELECT CAT, COUNT(*) FROM LC GROUP BY CAT", false},
      {"distinct_cat", "SELECT DISTINCT CAT FROM LC ORDER BY CAT", "SELECT DISTINCT CAT FROM LC ORDER BY CAT", false},
      {"top_service", "SELECT TOP 100 Service FROM LC ORDER BY Service",
       "SELECT Service FROM LC ORDER BY Service LIMIT 100", true},
      {"left_join_null", "SELECT LC.Service, LC.CAT FROM LC LEFT JOIN CT ON LC.CAT = CT.CAT WHERE CT.CAT IS NULL",
       "SELECT LC.Service, LC.CAT FROM LC LEFT JOIN CT ON LC.CAT = CT.CAT WHERE CT.CAT IS NULL", false},
      // Days kFirstDay + 1000 (2017-09-28) to kFirstDay + 1400 (2018-11-02): about an
      // eleventh of the rows, the first 100 of them in DateSet order.
      {"order_where",
       "SELECT TOP 100 Service, DateSet FROM LC WHERE DateSet >= DATE '2017-09-28' AND DateSet < DATE '2018-11-02' "
       "ORDER BY DateSet, Service",
       // The peers' day numbers print as ISO dates (day 1 is Julian day 1721425.5).
       "SELECT Service, date(DateSet + 1721424.5) FROM LC WHERE DateSet >= " + std::to_string(kFirstDay + 1000) +
           " AND DateSet < " + std::to_string(kFirstDay + 1400) + " ORDER BY DateSet, Service LIMIT 100",
       true},
      // join on a file whose LC keeps whole values in its index keys, as the
      // peers' keys always do.
      {"join_wholekey", "SELECT LC.Service, CT.Code FROM LC JOIN CT ON LC.CAT = CT.CAT",
       "SELECT LC.Service, CT.Code FROM LC JOIN CT ON LC.CAT = CT.CAT", false},
  };
}

// `isoDay` writes a day number as the engine's DATE literal wants it; the
// peers pass null and use only the Peer texts.
inline std::vector<TQuery> Changes(std::string (*isoDay)(int32_t)) {
  return {
      {"update_10k", "UPDATE LC SET OldPassword = 'changed' WHERE DateSet < DATE '" + (isoDay ? isoDay(kUpdateBefore) : "") + "'",
       "UPDATE LC SET OldPassword = 'changed' WHERE DateSet < " + std::to_string(kUpdateBefore), false},
      {"insert_10k", "", "", false},  // kInserts statements of InsertSql in one transaction
      {"delete_half", "DELETE FROM LC WHERE DateSet < DATE '" + (isoDay ? isoDay(kDeleteBefore) : "") + "'",
       "DELETE FROM LC WHERE DateSet < " + std::to_string(kDeleteBefore), false},
  };
}

inline std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

// A record of the workload as a statement of its own; `isoDay` as for
// Changes, null for the peers' day numbers. Every inserted row has a
// DateSet: the dialects disagree on NULL < date.
inline std::string InsertSql(const tables::Record& r, std::string (*isoDay)(int32_t)) {
  const std::string day = isoDay ? "DATE '" + isoDay(r.DateSet) + "'" : std::to_string(r.DateSet);
  return "INSERT INTO LC (Service, UserName, [Password], DateSet, CAT) VALUES (" + Quoted(r.Service) + ", " +
         Quoted(r.UserName) + ", " + Quoted(r.Password) + ", " + day + ", " + (r.Cat.empty() ? "NULL" : Quoted(r.Cat)) +
         ")";
}

// The categories: the records' own but two (Games and *Static match none),
// filled up to 50 rows.
inline std::vector<std::string> Categories() {
  std::vector<std::string> c = {"Work", "Personal", "Banking", "Email", "Shopping", "Social", "Travel", "Utilities",
                                "Bank*"};
  for (int i = 0; c.size() < 50; ++i) c.push_back("Cat" + std::to_string(i));
  return c;
}

// The answer of a read: its row count and a digest of its rows' text (in
// order when the order is part of the answer).
struct TDigest {
  int64_t Rows = 0;
  uint64_t Sum = 0;
  bool Ordered = false;
  void Add(const std::string& row) {
    const uint64_t h = tables::Fnv(1469598103934665603ull, row);
    Sum = Ordered ? Sum * 31 + h : Sum + h;
    ++Rows;
  }
  std::string Text() const { return tables::Answer(Rows, Sum); }
};

// --no-index: LC without indexes, row i the workload's record i % kRecords
// with the copy number i / kRecords after its password (so passwords stay
// unique), and statements whose rows must be sorted, grouped or joined
// without an index. Service and CAT sort alike under both collations.
inline std::string SpillPassword(const tables::Record& r, int i) {
  return r.Password + std::to_string(i / tables::kRecords);
}

inline std::vector<TQuery> SpillReads() {
  return {
      {"group_spill", "SELECT Service, UserName, COUNT(*) FROM LC GROUP BY Service, UserName",
       "SELECT Service, UserName, COUNT(*) FROM LC GROUP BY Service, UserName", false},
      {"distinct_spill", "SELECT DISTINCT Service, CAT FROM LC", "SELECT DISTINCT Service, CAT FROM LC", false},
      {"order_spill", "SELECT Service, CAT FROM LC ORDER BY Service, CAT",
       "SELECT Service, CAT FROM LC ORDER BY Service, CAT", true},
      {"join_spill", "SELECT A.Service, B.UserName FROM LC A JOIN LC B ON A.Password = B.Password",
       "SELECT A.Service, B.UserName FROM LC A JOIN LC B ON A.Password = B.Password", false},
  };
}

}  // namespace sqlbench
