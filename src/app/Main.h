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

#include "ImagingTypes.h"
#include "ImagingComponents.h"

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
  // ProgramFolder holds the working copy "temp.dds"; by default the folder
  // of the running executable.
  explicit TMainForm(const std::string& ProgramFolder = std::string(), QWidget* Parent = nullptr);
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
  void SetUnsupported();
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
  std::string WorkingCopyName() const;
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
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  // The export's target files that exist already.
  std::vector<std::string> ExistingOutputs(const std::string& Target) const;

  std::unique_ptr<TMultiImage> FImage;
  std::unique_ptr<TImagingCanvas> FImageCanvas;
  std::unique_ptr<TSingleImage> FBack;
  std::unique_ptr<TImagingCanvas> FBackCanvas;
  std::string FFileName;
  int32_t FLastTime = 0;
  std::vector<TImageFormat> FOriginalFormats;
  std::string FStoredFormatName;
  bool FSupported = false;

  // The repair workflow's state
  std::string FOpenedFileName;
  int64_t FPixelCount = 0;
  int32_t FCandidateCount = 0;
  int32_t FCandidateIndex = 0;
  std::array<double, 100> FCandidateWidths{};
  std::array<double, 100> FCandidateHeights{};

  std::string FProgramFolder;
  TDialogs FDefaultDialogs;
  TDialogs* FDialogs = &FDefaultDialogs;
};
