#include "Main.h"

#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QIcon>
#include <QPixmap>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <cmath>
#include <exception>

#include "Imaging.h"
#include "ImagingCanvases.h"
#include "ImagingClasses.h"
#include "ImagingDds.h"
#include "ImagingUtility.h"
#include "PlatformClock.h"
#include "PlatformFiles.h"
#include "Repair.h"

using namespace imaging;

const char* const kApplicationTitle = "T.V.S.K.";

namespace {

const char* const kWorkingCopyName = "temp.dds";
const char* const kVersion = "0.2";
const int kClientWidth = 810;
const int kClientHeight = 611;

QString Q(const std::string& S) { return QString::fromStdString(S); }

std::string JoinLines(const std::vector<std::string>& Lines) {
  std::string R;
  for (const std::string& L : Lines) R += (R.empty() ? "" : "\n") + L;
  return R;
}
std::string S(const QString& Q) { return Q.toStdString(); }

QFont FormFont() {
  QFont Font;
  Font.setFamilies({"Verdana", "DejaVu Sans"});
  Font.setPixelSize(11);
  Font.setBold(true);
  return Font;
}

QFont ValueFont() {
  QFont Font;
  Font.setFamilies({"Lucida Console", "DejaVu Sans Mono"});
  Font.setStyleHint(QFont::Monospace);
  Font.setPixelSize(11);
  Font.setBold(false);
  return Font;
}

void Fill(QWidget* Widget, const QColor& Color) {
  Widget->setAutoFillBackground(true);
  QPalette P = Widget->palette();
  P.setColor(QPalette::Window, Color);
  Widget->setPalette(P);
}

QLabel* MakeLabel(QWidget* Parent, int X, int Y, const QString& Text) {
  auto* Label = new QLabel(Text, Parent);
  Label->move(X, Y);
  Label->adjustSize();
  return Label;
}

QLabel* MakeValueLabel(QWidget* Parent, int X, int Y, int Width, int Height) {
  auto* Label = new QLabel(Parent);
  Label->setFont(ValueFont());
  if (Width > 0) {
    Label->setGeometry(X, Y, Width, Height);
  } else {
    // Grows with its text, like the labels before it.
    Label->move(X, Y);
    Label->resize(0, 13);
  }
  return Label;
}

QPushButton* MakeButton(QWidget* Parent, int X, int Y, int W, int H, const QString& Text, bool Bold = false) {
  auto* Button = new QPushButton(Text, Parent);
  QFont Font = FormFont();
  Font.setBold(Bold);
  Button->setFont(Font);
  Button->setGeometry(X, Y, W, H);
  Button->setAutoDefault(false);
  return Button;
}

QToolButton* MakeSpeedButton(QWidget* Parent, int X, int Y, QStyle::StandardPixmap Glyph, const QString& Hint) {
  auto* Button = new QToolButton(Parent);
  Button->setGeometry(X, Y, 23, 22);
  Button->setIcon(Parent->style()->standardIcon(Glyph));
  Button->setToolTip(Hint);
  Button->setAutoRaise(true);
  Button->hide();
  return Button;
}

QFrame* MakeRule(QWidget* Parent, int X, int Y, int W, int H) {
  auto* Rule = new QFrame(Parent);
  Rule->setGeometry(X, Y, W, H);
  Rule->setFrameShape(QFrame::NoFrame);
  Fill(Rule, Qt::black);
  return Rule;
}

// The window's icon: a small checkerboard texture, drawn rather than shipped.
QIcon ApplicationIcon() {
  QPixmap Pixmap(32, 32);
  Pixmap.fill(QColor(0x97, 0x97, 0x97));
  QPainter Painter(&Pixmap);
  for (int I = 0; I < 4; ++I)
    for (int J = 0; J < 4; ++J)
      Painter.fillRect(4 + J * 6, 4 + I * 6, 6, 6, (I + J) % 2 == 1 ? Qt::white : Qt::black);
  Painter.setPen(QColor(0xC0, 0xC0, 0xC0));
  Painter.drawRect(3, 3, 25, 25);
  return QIcon(Pixmap);
}

// A label that grows with its text from a fixed left edge.
void SetGrowingText(QLabel* Label, const QString& Text) {
  Label->setText(Text);
  Label->resize(Label->sizeHint().width(), Label->height());
}

}  // namespace

TApplication::TApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) {
  // The name, not the display name: the display name would be appended to
  // every window caption.
  setApplicationName(kApplicationTitle);
}

bool TApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (const std::exception& E) {
    QMessageBox::critical(activeWindow(), kApplicationTitle, QString::fromUtf8(E.what()));
  } catch (...) {
    QMessageBox::critical(activeWindow(), kApplicationTitle, "Unknown error");
  }
  return false;
}

QString TDialogs::OpenFileName(QWidget* Owner, const QString& Folder, const QString& Filter) {
  QFileDialog Dialog(Owner, QString(), Folder, Filter);
  Dialog.setFileMode(QFileDialog::ExistingFile);
  Dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return QString();
  return Dialog.selectedFiles().first();
}

void TDialogs::ShowMessage(QWidget* Owner, TMessageKind Kind, const QString& Caption, const QString& Text) {
  QMessageBox Box(Kind == mkError ? QMessageBox::Critical : QMessageBox::NoIcon, Caption, Text, QMessageBox::Ok,
                  Owner);
  Box.exec();
}

QString TDialogs::SaveFileName(QWidget* Owner, const QString& ProposedName, const QString& Filter,
                               int32_t& FilterIndex) {
  // "Text|*.ext|..." pairs become Qt's "Text (*.ext)" entries; the texts
  // already name their masks, so they are used as they are.
  const QStringList Parts = Filter.split('|');
  QStringList Entries;
  for (qsizetype I = 0; I + 1 < Parts.size(); I += 2) Entries << Parts[I];
  QFileDialog Dialog(Owner, QString(), ProposedName);
  Dialog.setAcceptMode(QFileDialog::AcceptSave);
  Dialog.setFileMode(QFileDialog::AnyFile);
  Dialog.setNameFilters(Entries);
  if (FilterIndex >= 1 && FilterIndex <= Entries.size()) Dialog.selectNameFilter(Entries[FilterIndex - 1]);
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return QString();
  FilterIndex = int32_t(Entries.indexOf(Dialog.selectedNameFilter())) + 1;
  return Dialog.selectedFiles().first();
}

bool TDialogs::Confirm(QWidget* Owner, const QString& Caption, const QString& Text) {
  return QMessageBox::question(Owner, Caption, Text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

TPaintBox::TPaintBox(TMainForm* Form, QWidget* Parent) : QWidget(Parent), FForm(Form) {
  // Every pixel is drawn by the window itself: no background erase, no
  // flicker between the erase and the picture.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPaintBox::paintEvent(QPaintEvent*) {
  QPainter Painter(this);
  FForm->RunHandler([&] { FForm->PaintBoxPaint(Painter); });
}

// ---------------------------------------------------------------------------
// Creation and destruction

TMainForm::TMainForm(const std::string& ProgramFolder, QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      FProgramFolder(ProgramFolder.empty() ? ExecutableDirectory() : ProgramFolder) {
  setWindowTitle("Tavisker");
  setWindowIcon(ApplicationIcon());
  CreateControls();

  // A working copy left behind by an earlier run belongs to no texture now.
  DeleteWorkingCopy();
  setWindowTitle(windowTitle() + " Version " + kVersion);
  FImage = std::make_unique<TMultiImage>();
  FImageCanvas = std::make_unique<TImagingCanvas>();
  FBack = std::make_unique<TSingleImage>(100, 100, ifA8R8G8B8);
  FBackCanvas = CanvasClassForImage(FBack.get())->CreateForImage(FBack.get());
  SetUnsupported();
}

TMainForm::~TMainForm() {
  DeleteWorkingCopy();
  FImage.reset();
  FImageCanvas.reset();
  FBack.reset();
  FBackCanvas.reset();
}

void TMainForm::CreateControls() {
  setFixedSize(kClientWidth, kClientHeight);
  setFont(FormFont());
  Fill(this, Qt::white);

  RightPanel = new QWidget(this);
  RightPanel->setGeometry(0, 0, kClientWidth, kClientHeight);
  RightPanel->setMinimumSize(400, 300);
  Fill(RightPanel, Qt::white);

  InfoPanel = new QWidget(RightPanel);
  InfoPanel->setGeometry(0, 0, kClientWidth, 97);
  Fill(InfoPanel, QColor(0xC0, 0xC0, 0xC0));

  Lab1 = MakeLabel(InfoPanel, 8, 8, "Выбранный файл:");
  LabFileName = MakeValueLabel(InfoPanel, 163, 10, 414, 13);
  Label2 = MakeLabel(InfoPanel, 8, 27, "Формат файла:");
  LabFileFormat = MakeValueLabel(InfoPanel, 163, 29, 281, 13);
  Label1 = MakeLabel(InfoPanel, 8, 46, "Количество пикселей: ");
  Label3 = MakeValueLabel(InfoPanel, 163, 48, 0, 0);
  Label4 = MakeLabel(InfoPanel, 8, 65, "Разрешение: ");
  Label5 = MakeValueLabel(InfoPanel, 163, 65, 0, 0);
  Shape1 = MakeRule(InfoPanel, 0, 96, kClientWidth, 1);
  Shape2 = MakeRule(InfoPanel, 590, -2, 1, 103);

  Button1 = MakeButton(InfoPanel, 596, 3, 70, 25, "Загрузить");
  BtnSave = MakeButton(InfoPanel, 672, 3, 134, 25, "Сохранить текстуру");
  Button2 = MakeButton(InfoPanel, 596, 34, 210, 25, "Подобрать разрешение");
  Button4 = MakeButton(InfoPanel, 596, 65, 32, 25, "<-", true);
  Button3 = MakeButton(InfoPanel, 634, 65, 32, 25, "->", true);
  Button5 = MakeButton(InfoPanel, 672, 65, 134, 25, "Зафиксировать");
  for (QPushButton* B : {Button2, Button3, Button4, Button5}) B->setEnabled(false);

  CheckFilter = new QCheckBox(InfoPanel);
  CheckFilter->setGeometry(672, 74, 17, 17);
  CheckFilter->setChecked(true);
  CheckFilter->hide();

  BtnFirst = MakeSpeedButton(InfoPanel, 695, 41, QStyle::SP_MediaSkipBackward, "First subimage");
  BtnLast = MakeSpeedButton(InfoPanel, 724, 41, QStyle::SP_MediaSkipForward, "Last subimage");
  BtnPrev = MakeSpeedButton(InfoPanel, 695, 69, QStyle::SP_MediaSeekBackward, "Previous subimage");
  BtnNext = MakeSpeedButton(InfoPanel, 724, 69, QStyle::SP_MediaSeekForward, "Next subimage");
  BtnNext->setLayoutDirection(Qt::RightToLeft);  // glyph on the right

  ViewPanel = new QWidget(RightPanel);
  ViewPanel->setGeometry(0, 97, kClientWidth, kClientHeight - 97);
  Fill(ViewPanel, QColor(0xA6, 0xFF, 0xFF));
  PaintBox = new TPaintBox(this, ViewPanel);
  PaintBox->setGeometry(0, 0, kClientWidth, 497);
  StatusBar = new QStatusBar(ViewPanel);
  StatusBar->setSizeGripEnabled(false);
  StatusBar->setGeometry(0, ViewPanel->height() - 19, kClientWidth, 19);
  Fill(StatusBar, Qt::white);
  StatusBar->raise();
  ViewPanel->installEventFilter(this);

  auto Connect = [this](QAbstractButton* Button, void (TMainForm::*Handler)()) {
    connect(Button, &QAbstractButton::clicked, this, [this, Handler] { RunHandler([this, Handler] { (this->*Handler)(); }); });
  };
  Connect(Button1, &TMainForm::Button1Click);
  Connect(BtnSave, &TMainForm::BtnSaveClick);
  Connect(Button2, &TMainForm::Button2Click);
  Connect(Button3, &TMainForm::Button3Click);
  Connect(Button4, &TMainForm::Button4Click);
  Connect(Button5, &TMainForm::Button5Click);
  Connect(CheckFilter, &TMainForm::CheckFilterClick);
  Connect(BtnFirst, &TMainForm::BtnFirstClick);
  Connect(BtnLast, &TMainForm::BtnLastClick);
  Connect(BtnPrev, &TMainForm::BtnPrevClick);
  Connect(BtnNext, &TMainForm::BtnNextClick);

  // Centred on the screen.
  if (QScreen* Screen = QGuiApplication::primaryScreen()) {
    QRect Area = Screen->availableGeometry();
    move(Area.center() - QPoint(kClientWidth / 2, kClientHeight / 2));
  }
}

bool TMainForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == ViewPanel && Event->type() == QEvent::Resize) RunHandler([this] { ViewPanelResize(); });
  return QWidget::eventFilter(Watched, Event);
}

void TMainForm::SetDialogs(TDialogs* Dialogs) { FDialogs = Dialogs != nullptr ? Dialogs : &FDefaultDialogs; }

void TMainForm::RunHandler(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& E) {
    FDialogs->ShowMessage(this, TDialogs::mkError, kApplicationTitle, QString::fromUtf8(E.what()));
  } catch (...) {
    FDialogs->ShowMessage(this, TDialogs::mkError, kApplicationTitle, "Unknown error");
  }
}

void TMainForm::ShowMessage(const QString& Text) {
  FDialogs->ShowMessage(this, TDialogs::mkInformation, kApplicationTitle, Text);
}

void TMainForm::SetStatus(const QString& Text) { StatusBar->showMessage(Text); }

void TMainForm::RepaintView() { PaintBox->update(); }

std::string TMainForm::WorkingCopyName() const { return IncludeTrailingSeparator(FProgramFolder) + kWorkingCopyName; }

void TMainForm::DeleteWorkingCopy() {
  // Only a file or a link under that name is ours to remove; a folder the
  // user made there stays. Failures are of no consequence: the next copy
  // simply refuses to replace what is left.
  DeleteFileOrLink(WorkingCopyName());
}

int64_t TMainForm::MicrosecondClock() {
  // The monotonic clock already counts microseconds: the scale is exactly 1.
  return MonotonicMicroseconds();
}

// ---------------------------------------------------------------------------
// Loading and viewing

void TMainForm::TreeChange(const std::string& Link) {
  FFileName = Link;
  LabFileName->setText(Q(ExtractFileName(Link)));
  if (FileExists(FFileName) && FileFormatByFileName(FFileName) != nullptr)
    LoadFile();
  else
    SetUnsupported();
}

void TMainForm::LoadFile() {
  try {
    if (DetectFileFormat(FFileName).empty()) {
      SetUnsupported();
      return;
    }
    const int64_t Start = MicrosecondClock();
    FStoredFormatName.clear();
    FImage->LoadMultiFromFile(FFileName);
    if (FImage->ImageCount() == 0 || !IsImageDataArrayValid(FImage->DataArray())) {
      SetUnsupported();
      return;
    }
    FLastTime = static_cast<int32_t>((MicrosecondClock() - Start) / 1000);
    SetStatus(Q(FormatText("Текстура загружена за: %.0n ms", {static_cast<double>(FLastTime)})));

    // A DX10 texture's data is decoded at load into catalogue formats; the
    // panel names what the file stores.
    if (auto* Dds = FileFormatByClass<TDDSFileFormat>(); Dds != nullptr && DetectFileFormat(FFileName) == "dds")
      FStoredFormatName = Dds->LoadedFormatName();

    const TImageFormats Supported = TImagingCanvas::GetSupportedFormats();
    FOriginalFormats.assign(static_cast<size_t>(FImage->ImageCount()), ifUnknown);
    for (int32_t I = 0; I < FImage->ImageCount(); ++I) {
      FImage->SetActiveImage(I);
      const TImageFormat Format = FImage->Valid() ? FImage->Format() : ifUnknown;
      FOriginalFormats[static_cast<size_t>(I)] = Format;
      // Block-compressed and other formats the canvas cannot draw are
      // decoded once here, not at every paint.
      if (Format > 231 || !Supported.Contains(Format)) FImage->SetFormat(ifA8R8G8B8);
    }
    FImage->SetActiveImage(0);
    SetSupported();
    RepaintView();
  } catch (...) {
    // A file that cannot be shown is shown as the placeholder; why it failed
    // is of no use to the user here.
    SetUnsupported();
  }
}

void TMainForm::SetSupported() {
  Label5->setText(Q(FormatText("%dx%d pixels", {int64_t(FImage->Width()), int64_t(FImage->Height())})));
  Label5->adjustSize();
  const int32_t Index = FImage->ActiveImage();
  const TImageFormat Stored =
      Index >= 0 && static_cast<size_t>(Index) < FOriginalFormats.size() ? FOriginalFormats[Index] : ifUnknown;
  LabFileFormat->setText(Q(FStoredFormatName.empty() ? FormatDisplayName(Stored) : FStoredFormatName));
  for (QWidget* W : std::initializer_list<QWidget*>{BtnPrev, BtnNext, BtnFirst, BtnLast, BtnSave, CheckFilter})
    W->setEnabled(true);
  FSupported = true;
}

void TMainForm::SetUnsupported() {
  LabFileFormat->clear();
  SetStatus("Текстура не загружена");
  for (QWidget* W : std::initializer_list<QWidget*>{BtnPrev, BtnNext, BtnFirst, BtnLast, BtnSave, CheckFilter})
    W->setEnabled(false);
  FSupported = false;
  if (FImage) {
    FImage->CreateFromParams(8, 8, ifA8R8G8B8, 1);
    FImageCanvas.reset();
    FImageCanvas = CanvasClassForImage(FImage.get())->CreateForImage(FImage.get());
    const int32_t Cell = FImage->Width() / 8;
    for (int32_t I = 0; I < 8; ++I) {
      for (int32_t J = 0; J < 8; ++J) {
        FImageCanvas->SetFillColor32((I + J) % 2 == 1 ? 0xFFFFFFFFu : 0xFF000000u);
        FImageCanvas->FillRect(Rect(J * Cell, I * Cell, (J + 1) * Cell, (I + 1) * Cell));
      }
    }
  }
  RepaintView();
}

void TMainForm::FillDefault() {
  FBackCanvas->SetFillColor32(0xCC979797u);
  FBackCanvas->FillRect(Rect(0, 0, FBack->Width(), FBack->Height()));
}

void TMainForm::PaintBoxPaint(QPainter& Painter) {
  FillDefault();
  const TResizeFilter Filter = FSupported && CheckFilter->isChecked() ? rfBicubic : rfNearest;
  const TRect Client = Rect(0, 0, PaintBox->width(), PaintBox->height());
  const TRect Target = FitRectInto(FImage->BoundsRect(), Client);
  FImageCanvas.reset();
  if (FImage->Valid()) {
    FImageCanvas = CanvasClassForImage(FImage.get())->CreateForImage(FImage.get());
    FImageCanvas->StretchDrawAlpha(FImage->BoundsRect(), FBackCanvas.get(), Target, Filter);
  }
  const QRect Bounds = PaintBox->geometry();
  PaintImageOnCanvas(Painter, Rect(Bounds.left(), Bounds.top(), Bounds.left() + Bounds.width(),
                                   Bounds.top() + Bounds.height()),
                     *FBack);
}

TRect TMainForm::FitRectInto(const TRect& Source, const TRect& Target) {
  // 64-bit products: a wide texture times the view height overflows 32 bits.
  const int64_t SW = Source.Right - Source.Left, SH = Source.Bottom - Source.Top;
  const int64_t TW = Target.Right - Target.Left, TH = Target.Bottom - Target.Top;
  // An empty source has no aspect ratio; nothing to fit.
  if (SW <= 0 || SH <= 0) return Rect(Target.Left, Target.Top, Target.Left, Target.Top);
  if (SW * TH < SH * TW) {
    const int32_t W = static_cast<int32_t>(SW * TH / SH);
    const int32_t Left = static_cast<int32_t>(Target.Left + (TW - W) / 2);
    return Rect(Left, Target.Top, Left + W, static_cast<int32_t>(Target.Top + TH));
  }
  const int32_t H = static_cast<int32_t>(SH * TW / SW);
  const int32_t Top = static_cast<int32_t>(Target.Top + (TH - H) / 2);
  return Rect(Target.Left, Top, static_cast<int32_t>(Target.Left + TW), Top + H);
}

void TMainForm::ViewPanelResize() {
  if (!FBack) return;
  FBack->Resize(PaintBox->width(), PaintBox->height(), rfNearest);
  FBackCanvas->UpdateCanvasState();
}

void TMainForm::CheckFilterClick() { RepaintView(); }

void TMainForm::BtnFirstClick() {
  FImage->SetActiveImage(0);
  SetSupported();
  RepaintView();
}

void TMainForm::BtnPrevClick() {
  FImage->SetActiveImage(FImage->ActiveImage() - 1);
  SetSupported();
  RepaintView();
}

void TMainForm::BtnNextClick() {
  FImage->SetActiveImage(FImage->ActiveImage() + 1);
  SetSupported();
  RepaintView();
}

void TMainForm::BtnLastClick() {
  FImage->SetActiveImage(FImage->ImageCount() - 1);
  SetSupported();
  RepaintView();
}

// ---------------------------------------------------------------------------
// The repair workflow

void TMainForm::ResetCandidates() {
  FCandidateCount = 0;
  FCandidateIndex = 0;
  FCandidateWidths.fill(0);
  FCandidateHeights.fill(0);
}

void TMainForm::Button1Click() {
  DeleteWorkingCopy();
  ResetCandidates();
  for (QPushButton* B : {BtnSave, Button3, Button4, Button5}) B->setEnabled(false);
  const QString Chosen = FDialogs->OpenFileName(this, Q(CurrentDirectory()), "Текстуры (*.dds)");
  if (Chosen.isEmpty()) return;
  FOpenedFileName = S(Chosen);
  TreeChange(FOpenedFileName);
  // 64-bit: two 32-bit sides can multiply past 2^31.
  FPixelCount = FImage->Valid() ? int64_t(FImage->Width()) * FImage->Height() : 0;
  SetGrowingText(Label3, QString::number(FPixelCount) + " [Px]");
  Button2->setEnabled(true);
}

void TMainForm::Button2Click() {
  DeleteWorkingCopy();
  Button3->setEnabled(true);
  Button2->setEnabled(false);
  Button4->setEnabled(true);
  Button5->setEnabled(true);
  if (CopyFileExclusive(FOpenedFileName, WorkingCopyName()))
    TreeChange(WorkingCopyName());
  else
    ShowMessage("Ошибка при создании временного файла");
  const std::vector<TResolution> Candidates = ResolutionCandidates(FPixelCount);
  for (size_t I = 0; I < Candidates.size() && I < FCandidateWidths.size(); ++I) {
    FCandidateWidths[I] = Candidates[I].Width;
    FCandidateHeights[I] = Candidates[I].Height;
  }
  const int32_t Count = static_cast<int32_t>(Candidates.size());
  SetStatus("Генерация разрешений завершена. Найдено: " + QString::number(Count));
  FCandidateCount = Count;
}

bool TMainForm::HexDwordFits(double Value) {
  if (std::trunc(Value) >= 0 && std::trunc(Value) <= kMaxPatchDimension)
    return true;
  ShowMessage("Максимальное разрешение превышено!");
  return false;
}

void TMainForm::patcher(int32_t I) {
  const double Height = FCandidateHeights[static_cast<size_t>(I)];
  const double Width = FCandidateWidths[static_cast<size_t>(I)];
  // Height first, so a height over the limit is reported before a width.
  const bool HeightFits = HexDwordFits(Height);
  const bool WidthFits = HexDwordFits(Width);
  // A side that does not fit the header is not written at all rather than
  // written cut short. Without any candidate there is nothing to apply: the
  // cleared entry would stamp 0 x 0 into the working copy and a commit would
  // then save a texture that no longer loads.
  if (HeightFits && WidthFits && I < FCandidateCount) {
    try {
      // Patched in a copy that replaces the working copy only when complete.
      PatchDdsResolutionSafely(WorkingCopyName(), WorkingCopyName(), static_cast<int32_t>(Width),
                               static_cast<int32_t>(Height), imaging::rmReplace);
    } catch (const EPatchError& E) {
      if (E.Kind() == TPatchFailure::pfNotFound)
        SetStatus("Не найден временный файл");
      else if (E.Kind() == TPatchFailure::pfEmpty)
        SetStatus("Текстура Имеет размер 0 байт");
      else
        throw;
    }
  }
  TreeChange(WorkingCopyName());
}

void TMainForm::Button3Click() {
  int32_t& P = FCandidateIndex;
  const int32_t N = FCandidateCount;
  if (P < N) {
    ++P;
    if (P < N) patcher(P);
  }
  if (P == N) {
    P = 0;
    patcher(0);
  }
}

void TMainForm::Button4Click() {
  int32_t& P = FCandidateIndex;
  const int32_t N = FCandidateCount;
  if (P > 0) {
    --P;
    patcher(P);
  }
  if (P == 0) {
    patcher(0);
    P = N;
  }
}

void TMainForm::Button5Click() {
  ResetCandidates();
  for (QPushButton* B : {BtnSave, Button3, Button4, Button5}) B->setEnabled(false);
  const std::string Committed = FixedFileName(FOpenedFileName);
  if (CopyFileExclusive(WorkingCopyName(), Committed))
    TreeChange(Committed);
  else
    ShowMessage("Ошибка при сохранении файла.");
  DeleteWorkingCopy();
}

const char* const kSaveFilter =
    "Bitmaps (*.bmp)|*.bmp|JPEG Image File (*.jpg)|*.jpg|Portable Network Graphics (*.png)|*.png";

void TMainForm::BtnSaveClick() {
  int32_t Index = FilterIndexForFileName(FFileName, false);
  const std::string Proposed = ChangeFileExt(ExtractFileName(FFileName), "");
  const QString Chosen = FDialogs->SaveFileName(this, Q(Proposed), kSaveFilter, Index);
  if (Chosen.isEmpty()) return;
  // The entry chosen decides the format, whatever extension was typed: the
  // registry maps it, so the dialog's entries follow the first three writers.
  const std::string Ext = ExtensionForFilterIndex(Index, false);
  if (Ext.empty()) return;
  const std::string Target = ChangeFileExt(Chosen.toStdString(), "." + Ext);
  // The dialog confirmed only the name it showed; the numbered files a
  // single-image writer makes for several subimages are asked about here.
  const std::vector<std::string> Existing = ExistingOutputs(Target);
  if (!Existing.empty() && Existing != std::vector<std::string>{Target} &&
      !FDialogs->Confirm(this, kApplicationTitle,
                         Q("Файлы уже существуют и будут заменены:\n" + JoinLines(Existing) + "\nПродолжить?")))
    return;
  FImage->SaveMultiToFile(Target);
}

std::vector<std::string> TMainForm::ExistingOutputs(const std::string& Target) const {
  std::vector<std::string> Result;
  const TImageFileFormat* Writer = FileFormatByFileName(Target);
  if (Writer == nullptr) return Result;
  for (const std::string& Name : Writer->OutputFileNames(Target, FImage->ImageCount()))
    if (FileExists(Name)) Result.push_back(Name);
  return Result;
}
