// The texture fixer window: opening and viewing a texture, finding its real
// resolution by patching a working copy's header, committing the result.
#pragma once

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointF>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Context.h"
#include "MainSubimages.h"
#include "PlatformFiles.h"
#include "QtBridge.h"
#include "Types.h"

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
using imaging::TMultiImage;
using imaging::TRect;
using imaging::TSingleImage;

// "256×256": a width and height as the window writes them.
QString Resolution(int64_t Width, int64_t Height);

// The title of the application: the caption of every message box and the
// start of the window's caption.
extern const char* const kApplicationTitle;

// The application object: its name is kApplicationTitle, Qt's own texts
// (dialogs, standard buttons) speak the window's language, Russian, and an
// exception that leaves any event handler is shown in a message box instead
// of ending the program.
class TApplication : public QApplication {
 public:
  TApplication(int& Argc, char** Argv);
  bool notify(QObject* Receiver, QEvent* Event) override;
  // Whether Qt's Russian translations were found and installed.
  bool Translated() const { return FTranslated; }

 private:
  bool FTranslated = false;
};

// The dialogs the window asks the user through. The window owns a default
// that shows Qt's own dialogs (not the desktop's, which would speak the
// desktop's language); tests put their own in to answer them.
class TDialogs {
 public:
  enum TMessageKind { mkInformation, mkError };
  virtual ~TDialogs() = default;
  // Filter in Qt's form, entries separated by ";;". Returns the chosen
  // existing file, or an empty string when cancelled.
  virtual QString OpenFileName(QWidget* Owner, const QString& Folder, const QString& Filter);
  virtual void ShowMessage(QWidget* Owner, TMessageKind Kind, const QString& Caption, const QString& Text);
  // The save-picture dialog, opened on ProposedName (a path). Filter has the
  // form "Text|*.ext|Text|*.ext"; FilterIndex is one-based, in and out.
  // Returns the chosen name, or an empty string when cancelled. Replacing an
  // existing file is confirmed by the dialog itself.
  virtual QString SaveFileName(QWidget* Owner, const QString& ProposedName, const QString& Filter,
                               int32_t& FilterIndex);
  // Asks a yes/no question; true for yes.
  virtual bool Confirm(QWidget* Owner, const QString& Caption, const QString& Text);
};

class TMainForm;

// The picture: drawn by the window's PaintBoxPaint. It takes the keyboard
// for stepping through candidates, the wheel for zooming and a drag with
// the mouse for panning.
class TPaintBox : public QWidget {
  Q_OBJECT
 public:
  TPaintBox(TMainForm* Form, QWidget* Parent);
  QSize minimumSizeHint() const override { return QSize(160, 120); }

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

 private:
  TMainForm* FForm;
  QPoint FDragFrom;
  bool FDragging = false;
};

// A label that shows its text elided in the middle when it does not fit,
// the whole text being its tooltip; text() stays the whole text.
class TElidedLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* Event) override;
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
  TElidedLabel* LabFileName;
  QLabel* Label2;
  // The file's format ("DDS (DirectDraw Surface)") and the layout of a
  // texture; the stored pixel format is on a line of its own.
  TElidedLabel* LabFileFormat;
  QLabel* LabelPixels;
  TElidedLabel* LabPixelFormat;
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
  // The bar above the picture: which level, face, slice or frame is in
  // view, and the zoom.
  QWidget* ViewBar;
  QLabel* LevelLabel;
  QComboBox* LevelBox;
  QLabel* FaceLabel;
  QComboBox* FaceBox;
  QLabel* SliceLabel;
  QSpinBox* SliceBox;
  QLabel* ZoomLabel;
  QToolButton* BtnZoomOut;
  QToolButton* BtnZoomIn;
  QToolButton* BtnFit;
  QToolButton* BtnActual;
  QWidget* ViewPanel;
  TPaintBox* PaintBox;
  QStatusBar* StatusBar;

  // Opens Path as the "Загрузить" dialog would (the command line and a
  // file dropped on the window come here).
  void OpenFile(const std::string& Path);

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
  // Shows subimage Index and sets the bar's controls to it.
  void ShowSubimage(int32_t Index);
  static int64_t MicrosecondClock();
  void DeleteWorkingCopy();

  // Zoom: fitted to the view, or a scale of the picture (1 = pixel for
  // pixel) with the point of the picture at the view's centre, as fractions
  // of its width and height.
  void ZoomToFit();
  void ZoomTo(double Scale);
  void ZoomIn();
  void ZoomOut();
  // Zooms by Steps notches of the wheel keeping the picture's point under
  // At (view coordinates) where it is.
  void ZoomAt(int Steps, const QPointF& At);
  void PanBy(const QPointF& Delta);
  bool ZoomFitted() const { return FZoomFit; }
  // The scale in force: the fitted one when fitted.
  double Zoom() const;
  QPointF ZoomCentre() const { return FCentre; }
  // Where the current subimage lies in the view, in view pixels.
  QRectF PictureRect() const;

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
  // Steps to the next (Forward) or previous candidate, as "->" and "<-".
  void StepCandidate(bool Forward);

  // State, readable by tests
  TMultiImage& Image() { return *FImage; }
  TSingleImage& Back() { return *FBack; }
  const std::string& FileName() const { return FFileName; }
  const std::vector<TImageFormat>& OriginalFormats() const { return FOriginalFormats; }
  // The stored format's name when the file names it more precisely than the
  // catalogue can (a DX10 texture's "BC7"); empty otherwise.
  const std::string& StoredFormatName() const { return FStoredFormatName; }
  const TSubimageLayout& Subimages() const { return FSubimages; }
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

 protected:
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;

 private:
  void CreateControls();
  QWidget* CreateInfoPanel();
  QWidget* CreateButtonPanel();
  QWidget* CreateViewBar();
  void CreateShortcuts();
  void ResetCandidates();
  void ShowMessage(const QString& Text);
  void SetStatus(const QString& Text);
  void RepaintView();
  bool HexDwordFits(double Value);
  void ShowError(const QString& Text);
  void SetRepairButtons(bool Pick, bool Step, bool Commit);
  void RankOpenedFile();
  void UpdateTitle();
  void UpdateViewBar();
  void UpdateZoomLabel();
  void ClampCentre();
  void LevelBoxChanged(int Level);
  void LayerChanged();
  // The file format line: the format's name and the texture's layout.
  QString FileFormatText() const;
  QString PixelFormatText() const;
  // The width and height a DDS file's header states (bytes 16 and 12);
  // false when they cannot be read.
  static bool ReadHeaderSize(const std::string& FileName, uint32_t& Width, uint32_t& Height);
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  // The export's target files that exist already.
  std::vector<std::string> ExistingOutputs(const std::string& Target) const;
  // The folder the dialogs open in: the opened texture's.
  std::string TextureFolder() const;

  std::unique_ptr<TMultiImage> FImage;
  std::unique_ptr<TImagingCanvas> FImageCanvas;
  std::unique_ptr<TSingleImage> FBack;
  std::unique_ptr<TImagingCanvas> FBackCanvas;
  std::string FFileName;
  // The format the last load detected ("dds", "png", ...); empty when it failed.
  std::string FLoadedFormat;
  // What the last load learned: the texture's layout, DXGI format, timing.
  imaging::TLoadInfo FLoadInfo;
  TSubimageLayout FSubimages;
  int32_t FLastTime = 0;
  std::vector<TImageFormat> FOriginalFormats;
  std::string FStoredFormatName;
  bool FSupported = false;
  // Set while the bar's controls are filled, so that their change signals
  // do not move the view.
  bool FUpdatingBar = false;

  bool FZoomFit = true;
  double FZoom = 1.0;
  QPointF FCentre{0.5, 0.5};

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
