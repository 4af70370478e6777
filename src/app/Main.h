// The texture fixer window: opening and viewing a texture, finding its real
// resolution by patching a working copy's header, committing the result.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Types.h"
#include "QtBridge.h"
#include "PlatformFiles.h"

namespace imaging {
class TMultiImage;
class TSingleImage;
class TImagingCanvas;
}  // namespace imaging
class QFrame;

// The window is the library's client, so it names the library's types
// without the prefix.
using imaging::TImageFormat;
using imaging::TImagingCanvas;
using imaging::TRect;
using imaging::TMultiImage;
using imaging::TSingleImage;

// The title of the application: the caption of every message box.
extern const char* const kApplicationTitle;

// The application object: its title is kApplicationTitle, and an exception
// that leaves any event handler is shown in a message box instead of ending
// the program.
class TApplication : public QApplication {
 public:
  TApplication(int& Argc, char** Argv);
  bool notify(QObject* Receiver, QEvent* Event) override;
};

// The dialogs the window asks the user through. The window owns a default
// that shows Qt's dialogs; tests put their own in to answer them.
class TDialogs {
 public:
  enum TMessageKind { mkInformation, mkError };
  virtual ~TDialogs() = default;
  // Returns the chosen existing file, or an empty string when cancelled.
  virtual QString OpenFileName(QWidget* Owner, const QString& Folder, const QString& Filter);
  virtual void ShowMessage(QWidget* Owner, TMessageKind Kind, const QString& Caption, const QString& Text);
  // The save-picture dialog. Filter has the form "Text|*.ext|Text|*.ext";
  // FilterIndex is one-based, in and out. Returns the chosen name, or an
  // empty string when cancelled. Replacing an existing file is confirmed by
  // the dialog itself.
  virtual QString SaveFileName(QWidget* Owner, const QString& ProposedName, const QString& Filter,
                               int32_t& FilterIndex);
  // Asks a yes/no question; true for yes.
  virtual bool Confirm(QWidget* Owner, const QString& Caption, const QString& Text);
};

class TMainForm;

// The paint box: all its drawing is the window's PaintBoxPaint.
class TPaintBox : public QWidget {
  Q_OBJECT
 public:
  TPaintBox(TMainForm* Form, QWidget* Parent);

 protected:
  void paintEvent(QPaintEvent* Event) override;

 private:
  TMainForm* FForm;
};

class TMainForm : public QWidget {
  Q_OBJECT
 public:
  // The window's working copies go into a private folder of its own made
  // under TempFolder (by default the user's temporary folder), so that two
  // windows, or two runs, never see each other's copy.
  explicit TMainForm(const std::string& TempFolder = std::string(), QWidget* Parent = nullptr);
  ~TMainForm() override;

  // Replaces the dialogs (not owned); null restores Qt's dialogs.
  void SetDialogs(TDialogs* Dialogs);

  // Controls
  QWidget* RightPanel;
  QWidget* InfoPanel;
  QLabel* Lab1;
  QLabel* LabFileName;
  QLabel* Label2;
  QLabel* LabFileFormat;
  QLabel* Label1;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  // The ranking's best candidate; its link jumps there (also Ctrl+B).
  QLabel* LabBest;
  QFrame* Shape1;
  QFrame* Shape2;
  QPushButton* Button1;
  QPushButton* BtnSave;
  QPushButton* Button2;
  QPushButton* Button4;
  QPushButton* Button3;
  QPushButton* Button5;
  QCheckBox* CheckFilter;
  QToolButton* BtnFirst;
  QToolButton* BtnLast;
  QToolButton* BtnPrev;
  QToolButton* BtnNext;
  QWidget* ViewPanel;
  TPaintBox* PaintBox;
  QStatusBar* StatusBar;

  // Loading and viewing
  void TreeChange(const std::string& Link);
  void LoadFile();
  void SetSupported();
  // Reason, when given, tells the user why nothing could be loaded.
  void SetUnsupported(const QString& Reason = QString());
  void FillDefault();
  void PaintBoxPaint(QPainter& Painter);
  static TRect FitRectInto(const TRect& Source, const TRect& Target);
  void ViewPanelResize();
  void CheckFilterClick();
  void BtnFirstClick();
  void BtnPrevClick();
  void BtnNextClick();
  void BtnLastClick();
  static int64_t MicrosecondClock();
  void DeleteWorkingCopy();

  // The repair workflow
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void BtnSaveClick();
  void patcher(int32_t I);
  // Applies the ranking's best candidate, when there is one.
  void JumpToBest();

  // State, readable by tests
  TMultiImage& Image() { return *FImage; }
  TSingleImage& Back() { return *FBack; }
  const std::string& FileName() const { return FFileName; }
  const std::vector<TImageFormat>& OriginalFormats() const { return FOriginalFormats; }
  // The stored format's name when the file names it more precisely than the
  // catalogue can (a DX10 texture's "BC7"); empty otherwise.
  const std::string& StoredFormatName() const { return FStoredFormatName; }
  bool Supported() const { return FSupported; }
  int32_t LastTime() const { return FLastTime; }
  // The working copy's path; empty while there is none.
  std::string WorkingCopyName() const { return FWorkingCopy; }
  // The candidate the ranking chose, as an index into the candidates; -1
  // when it chose none.
  int32_t BestCandidate() const { return FBestCandidate; }
  const std::string& OpenedFileName() const { return FOpenedFileName; }
  int32_t CandidateCount() const { return FCandidateCount; }
  int32_t CandidateIndex() const { return FCandidateIndex; }

  // Runs an event handler the way the application does: an exception that
  // leaves it is shown in a message box and the window stays usable.
  void RunHandler(const std::function<void()>& Handler);

 private:
  void CreateControls();
  void ResetCandidates();
  void ShowMessage(const QString& Text);
  void SetStatus(const QString& Text);
  void RepaintView();
  bool HexDwordFits(double Value);
  void ShowError(const QString& Text);
  void SetRepairButtons(bool Pick, bool Step, bool Commit);
  void RankOpenedFile();
  // The width and height a DDS file's header states (bytes 16 and 12);
  // false when they cannot be read.
  static bool ReadHeaderSize(const std::string& FileName, uint32_t& Width, uint32_t& Height);
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  // The export's target files that exist already.
  std::vector<std::string> ExistingOutputs(const std::string& Target) const;

  std::unique_ptr<TMultiImage> FImage;
  std::unique_ptr<TImagingCanvas> FImageCanvas;
  std::unique_ptr<TSingleImage> FBack;
  std::unique_ptr<TImagingCanvas> FBackCanvas;
  std::string FFileName;
  // The format the last load detected ("dds", "png", ...); empty when it failed.
  std::string FLoadedFormat;
  int32_t FLastTime = 0;
  std::vector<TImageFormat> FOriginalFormats;
  std::string FStoredFormatName;
  bool FSupported = false;

  // The repair workflow's state
  std::string FOpenedFileName;
  // The opened file as it was when opened: a commit refuses if it changed.
  bool FOpenedIsDds = false;
  int64_t FOpenedSize = -1;
  int64_t FOpenedModified = -1;
  int64_t FPixelCount = 0;
  int32_t FCandidateCount = 0;
  int32_t FCandidateIndex = 0;
  std::array<double, 100> FCandidateWidths{};
  std::array<double, 100> FCandidateHeights{};

  int32_t FBestCandidate = -1;

  std::string FTempFolder;
  std::unique_ptr<imaging::TPrivateFolder> FWorkFolder;
  std::string FWorkingCopy;
  TDialogs FDefaultDialogs;
  TDialogs* FDialogs = &FDefaultDialogs;
};
