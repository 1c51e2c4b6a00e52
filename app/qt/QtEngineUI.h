// The engine's user port answered by Qt: its password prompt, questions,
// messages and the wait window of long jobs (compaction, repair, password
// change), with Abort and Background Mode.
#pragma once
#include <QPointer>
#include <QWidget>
#include <memory>

#include "orb/ORBUIPort.h"

class QDialog;
class QLabel;
class QProgressBar;

namespace passvlt {

class TQtEngineUI : public orb::TORBUIPort {
 public:
  TQtEngineUI();
  ~TQtEngineUI() override;
  // Dialogs open over `parent` (may be null before the window exists).
  void SetParent(QWidget* parent) { parent_ = parent; }

  bool AskPassword(const std::string& databaseName, std::string& password) override;
  bool AskYesNo(const std::string& question) override;
  void ShowInformation(const std::string& text) override;
  void ShowWarning(const std::string& text) override;
  void ShowWait(const std::string& caption) override;
  void UpdateWait(int percentDone) override;
  void HideWait() override;
  bool WaitAborted() override { return aborted_; }

  // The wait window while a job shows it (tests look at it), else null.
  QDialog* WaitDialog() const { return wait_.get(); }

 private:
  class TBackgroundWatch;
  QPointer<QWidget> parent_;
  std::unique_ptr<QDialog> wait_;
  QLabel* waitText_ = nullptr;
  QProgressBar* waitBar_ = nullptr;
  std::unique_ptr<TBackgroundWatch> background_;
  bool aborted_ = false;
};

}  // namespace passvlt
