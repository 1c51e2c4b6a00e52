// The detail list of 10,000 records as a PDF (laid out from Qt's font
// measurements, then drawn page by page) against the same rows as CSV:
// time and file size of each. Rows are made in memory (descriptions of 0 to
// about 12 lines, a few long words), so only the report work is timed.
// Usage: reports [DIR]: files go to DIR (default: the temporary folder) and
// are removed afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "ReportRenderer.h"

using namespace passvlt;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TReportTable Rows(int n) {
  static const char* words[] = {"account", "card",     "reader", "renewal", "support@example.org", "PIN",
                                "branch",  "transfer", "limit",  "monthly", "security-question",   "2FA"};
  static const char* cats[] = {"WEB", "EMail", "Banking", "Shopping", "Work", ""};
  std::mt19937 rng(25);
  TReportTable t;
  t.Kind = TReportKind::DetailtListReport;
  for (int i = 0; i < n; ++i) {
    std::string notes;
    const int count = static_cast<int>(rng() % 120);
    for (int w = 0; w < count; ++w) notes += std::string(words[rng() % 12]) + (rng() % 9 ? " " : "\n");
    t.Rows.push_back({"Service " + std::to_string(i + 1), cats[rng() % 6], "user" + std::to_string(rng() % 1000),
                      notes, std::to_string(i + 1)});
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  EnsureReportApplication();
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const std::string pdf = (dir / ("passvlt-bench-" + std::to_string(getpid()) + ".pdf")).string();
  const std::string csv = (dir / ("passvlt-bench-" + std::to_string(getpid()) + ".csv")).string();
  const TReportTable table = Rows(10000);

  auto t = Clock::now();
  TQtReportMeasurer measurer;
  const TReportDocument doc = LayoutReport(table, TReportStamp::Now(), measurer);
  const double layout = Since(t);
  t = Clock::now();
  WriteReportPdf(doc, pdf);
  const double draw = Since(t);
  double csvTime = 1e9;
  for (int run = 0; run < 3; ++run) {
    t = Clock::now();
    WriteReportCsv(table, csv);
    csvTime = std::min(csvTime, Since(t));
  }
  const auto pdfSize = std::filesystem::file_size(pdf), csvSize = std::filesystem::file_size(csv);
  std::printf("detail list, %zu records, %zu pages\n", table.Rows.size(), doc.Pages.size());
  std::printf("  pdf: %7.3f s (layout %.3f s, drawing %.3f s), %9.1f KiB\n", layout + draw, layout, draw,
              static_cast<double>(pdfSize) / 1024);
  std::printf("  csv: %7.3f s (best of 3),                      %9.1f KiB\n", csvTime,
              static_cast<double>(csvSize) / 1024);
  std::printf("  pdf / csv: %.0fx the time, %.1fx the size\n", (layout + draw) / csvTime,
              static_cast<double>(pdfSize) / static_cast<double>(csvSize));
  std::filesystem::remove(pdf);
  std::filesystem::remove(csv);
  return doc.Pages.size() > 1 && pdfSize > 0 && csvSize > 0 ? 0 : 1;
}
