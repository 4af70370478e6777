#include "Main.h"

#include <QApplication>
#include <QFileDialog>
#include <QFrame>
#include <QIcon>
#include <QPixmap>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QShortcut>
#include <QScreen>
#include <QStyle>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "Imaging.h"
#include "Canvas.h"
#include "Classes.h"
#include "Dds.h"
#include "Utility.h"
#include "PlatformClock.h"
#include "PlatformFiles.h"
#include "Patch.h"
#include "Rank.h"

using namespace imaging;

const char* const kApplicationTitle = "T.V.S.K.";

namespace {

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

TMainForm::TMainForm(const std::string& TempFolder, QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      FTempFolder(TempFolder) {
  setWindowTitle("Tavisker");
  setWindowIcon(ApplicationIcon());
  CreateControls();

  setWindowTitle(windowTitle() + " Version " + kVersion);
  FImage = std::make_unique<TMultiImage>();
  FImageCanvas = std::make_unique<TImagingCanvas>();
  FBack = std::make_unique<TSingleImage>(100, 100, ifA8R8G8B8);
  FBackCanvas = CanvasClassForImage(FBack.get())->CreateForImage(FBack.get());
  SetUnsupported();
}

TMainForm::~TMainForm() {
  DeleteWorkingCopy();
  FWorkFolder.reset();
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
  LabBest = new QLabel(InfoPanel);
  LabBest->setGeometry(300, 46, 286, 15);
  LabBest->setTextFormat(Qt::RichText);
  LabBest->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  LabBest->setToolTip("Перейти к вероятному разрешению: Ctrl+B");
  connect(LabBest, &QLabel::linkActivated, this, [this] { RunHandler([this] { JumpToBest(); }); });
  auto* BestKey = new QShortcut(QKeySequence("Ctrl+B"), this);
  connect(BestKey, &QShortcut::activated, this, [this] { RunHandler([this] { JumpToBest(); }); });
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

void TMainForm::ShowError(const QString& Text) {
  SetStatus(QString(Text).replace('\n', ' '));
  FDialogs->ShowMessage(this, TDialogs::mkError, kApplicationTitle, Text);
}

void TMainForm::SetStatus(const QString& Text) { StatusBar->showMessage(Text); }

void TMainForm::RepaintView() { PaintBox->update(); }

void TMainForm::DeleteWorkingCopy() {
  // The copy lives in this window's private folder: nothing else can have
  // put anything under its name.
  if (!FWorkingCopy.empty()) DeleteFileOrLink(FWorkingCopy);
  FWorkingCopy.clear();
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
  if (!FileExists(FFileName)) {
    const std::string Why = PathEntryExists(FFileName) ? "это не файл" : "файл не найден";
    SetUnsupported(Q(Why));
  } else if (FileFormatByFileName(FFileName) == nullptr) {
    SetUnsupported("расширение имени файла не принадлежит ни одному известному формату");
  } else {
    LoadFile();
  }
}

void TMainForm::LoadFile() {
  FLoadedFormat.clear();
  try {
    if (const std::string Unreadable = OpenForReadingError(FFileName); !Unreadable.empty()) {
      SetUnsupported(Q(Unreadable));
      return;
    }
    std::error_code Ec;
    if (std::filesystem::file_size(FFileName, Ec) == 0 && !Ec) {
      SetUnsupported("файл пуст (0 байт)");
      return;
    }
    const std::string Detected = DetectFileFormat(FFileName);
    if (Detected.empty()) {
      SetUnsupported("содержимое файла не распознано ни одним форматом");
      return;
    }
    const int64_t Start = MicrosecondClock();
    FStoredFormatName.clear();
    TImagingContext Context;
    FImage->LoadMultiFromFile(Context, FFileName);
    if (FImage->ImageCount() == 0 || !IsImageDataArrayValid(FImage->DataArray())) {
      SetUnsupported("файл не содержит изображений");
      return;
    }
    FLastTime = static_cast<int32_t>((MicrosecondClock() - Start) / 1000);
    // What the file lacked (data shorter than its header says) follows the
    // time, in the reader's words.
    QString Status = Q(FormatText("Текстура загружена за: %.0n ms", {static_cast<double>(FLastTime)}));
    for (const std::string& Warning : Context.Info.Warnings)
      Status += ". Предупреждение: " + QString::fromUtf8(Warning).replace('\n', ' ');
    SetStatus(Status);

    // A DX10 texture's data is decoded at load into catalogue formats; the
    // panel names what the file stores.
    if (Detected == "dds") FStoredFormatName = Context.Info.StoredFormatName;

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
    FLoadedFormat = Detected;
    SetSupported();
    RepaintView();
  } catch (const std::exception& E) {
    // The reader's own words say what is wrong in the file; the framing
    // around them repeats the name the status line already gives.
    std::string Why = E.what();
    const std::string Framing = "Exception Message: ";
    if (const size_t At = Why.rfind(Framing); At != std::string::npos) Why.erase(0, At + Framing.size());
    SetUnsupported(QString::fromUtf8(Why));
  } catch (...) {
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

void TMainForm::SetUnsupported(const QString& Reason) {
  FLoadedFormat.clear();
  // Nothing shown may describe a file that is not loaded: every label goes.
  for (QLabel* L : {LabFileName, LabFileFormat, Label3, Label5}) L->clear();
  SetStatus(Reason.isEmpty() ? QString("Текстура не загружена")
                             : "Текстура не загружена: " + Q(ExtractFileName(FFileName)) + ": " +
                                   QString(Reason).replace('\n', ' '));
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
  FBestCandidate = -1;
  LabBest->clear();
}

void TMainForm::SetRepairButtons(bool Pick, bool Step, bool Commit) {
  Button2->setEnabled(Pick);
  Button3->setEnabled(Step);
  Button4->setEnabled(Step);
  Button5->setEnabled(Commit);
}

bool TMainForm::ReadHeaderSize(const std::string& FileName, uint32_t& Width, uint32_t& Height) {
  std::ifstream In(FileName, std::ios::binary);
  uint8_t Header[20];
  if (!In.read(reinterpret_cast<char*>(Header), sizeof Header)) return false;
  auto Dword = [&](int At) {
    return uint32_t(Header[At]) | uint32_t(Header[At + 1]) << 8 | uint32_t(Header[At + 2]) << 16 |
           uint32_t(Header[At + 3]) << 24;
  };
  Height = Dword(12);
  Width = Dword(16);
  return true;
}

namespace {

// Size and modification time, to notice a file changed behind the window.
bool FileStamp(const std::string& Path, int64_t& Size, int64_t& Modified) {
  std::error_code Ec;
  const auto Bytes = std::filesystem::file_size(Path, Ec);
  if (Ec) return false;
  const auto Time = std::filesystem::last_write_time(Path, Ec);
  if (Ec) return false;
  Size = static_cast<int64_t>(Bytes);
  Modified = static_cast<int64_t>(Time.time_since_epoch().count());
  return true;
}

QString Resolution(int64_t Width, int64_t Height) { return QString("%1×%2").arg(Width).arg(Height); }

}  // namespace

void TMainForm::Button1Click() {
  DeleteWorkingCopy();
  ResetCandidates();
  for (QPushButton* B : {BtnSave, Button3, Button4, Button5}) B->setEnabled(false);
  const QString Chosen = FDialogs->OpenFileName(this, Q(CurrentDirectory()), "Текстуры (*.dds)");
  if (Chosen.isEmpty()) return;
  FOpenedFileName = S(Chosen);
  TreeChange(FOpenedFileName);
  // Only a texture that loaded as DDS has a header the repair may patch:
  // anything else would have other bytes overwritten at 12..19.
  FOpenedIsDds = FSupported && FLoadedFormat == "dds" &&
                 FileStamp(FOpenedFileName, FOpenedSize, FOpenedModified);
  // 64-bit: two 32-bit sides can multiply past 2^31.
  FPixelCount = FOpenedIsDds && FImage->Valid() ? int64_t(FImage->Width()) * FImage->Height() : 0;
  if (FSupported) SetGrowingText(Label3, QString::number(int64_t(FImage->Width()) * FImage->Height()) + " [Px]");
  Button2->setEnabled(FOpenedIsDds);
  if (FSupported && !FOpenedIsDds)
    SetStatus(StatusBar->currentMessage() + ". Это не текстура DDS: подбор разрешения недоступен.");
}

void TMainForm::Button2Click() {
  if (!FOpenedIsDds) return;
  DeleteWorkingCopy();
  SetRepairButtons(false, false, false);
  // The copy is named like the opened file, in a folder only this window
  // uses, so the panel and the export dialog keep showing the texture's name.
  std::string Copy;
  QString Failure;
  try {
    if (!FWorkFolder) FWorkFolder = std::make_unique<TPrivateFolder>(FTempFolder);
    Copy = IncludeTrailingSeparator(FWorkFolder->Path()) + ExtractFileName(FOpenedFileName);
    if (!CopyFileExclusive(FOpenedFileName, Copy)) {
      const std::string Why = OpenForReadingError(FOpenedFileName);
      Failure = Q(Why.empty() ? std::string(std::strerror(errno)) : Why);
    }
  } catch (const std::exception& E) {
    Failure = QString::fromUtf8(E.what());
  }
  if (!Failure.isEmpty()) {
    Button2->setEnabled(true);
    ShowError("Ошибка при создании временного файла: " + Failure);
    return;
  }
  FWorkingCopy = Copy;
  TreeChange(FWorkingCopy);
  const std::vector<TResolution> Candidates = ResolutionCandidates(FPixelCount);
  for (size_t I = 0; I < Candidates.size() && I < FCandidateWidths.size(); ++I) {
    FCandidateWidths[I] = Candidates[I].Width;
    FCandidateHeights[I] = Candidates[I].Height;
  }
  FCandidateCount = static_cast<int32_t>(Candidates.size());
  RankOpenedFile();
  SetRepairButtons(false, true, FSupported);
  if (FSupported)
    SetStatus("Генерация разрешений завершена. Найдено: " + QString::number(FCandidateCount));
}

void TMainForm::RankOpenedFile() {
  FBestCandidate = -1;
  try {
    const TRanking R = RankResolutions(FOpenedFileName);
    const TResolution Best = R.Best().Resolution;
    if (!R.Decided) {
      QString Text = "Вероятное разрешение: не определено";
      if (R.Candidates.size() > 1)
        Text += " (" + Resolution(Best.Width, Best.Height) + " или " +
                Resolution(R.Candidates[1].Resolution.Width, R.Candidates[1].Resolution.Height) + ")";
      LabBest->setText(Text);
      LabBest->setToolTip(Q(R.Reason));
      return;
    }
    for (int32_t I = 0; I < FCandidateCount; ++I)
      if (FCandidateWidths[size_t(I)] == Best.Width && FCandidateHeights[size_t(I)] == Best.Height)
        FBestCandidate = I;
    // A resolution outside the ratios the list covers joins it at the end,
    // so that stepping reaches it too and the list's own order stays.
    if (FBestCandidate < 0 && size_t(FCandidateCount) < FCandidateWidths.size()) {
      FBestCandidate = FCandidateCount++;
      FCandidateWidths[size_t(FBestCandidate)] = Best.Width;
      FCandidateHeights[size_t(FBestCandidate)] = Best.Height;
    }
    const QString Sure = Q(ConfidenceText(R.Confidence));
    LabBest->setText("Вероятное разрешение: <a href=\"best\">" + Resolution(Best.Width, Best.Height) + "</a>" +
                     (R.Best().Current ? " (как в заголовке)" : "") + ", " + Sure);
    LabBest->setToolTip("Перейти к вероятному разрешению: щелчок или Ctrl+B\n" + Q(R.Reason));
  } catch (const std::exception& E) {
    LabBest->setText("Вероятное разрешение: не определено");
    LabBest->setToolTip(QString::fromUtf8(E.what()));
  }
}

void TMainForm::JumpToBest() {
  if (FBestCandidate < 0 || FBestCandidate >= FCandidateCount || !Button3->isEnabled()) return;
  FCandidateIndex = FBestCandidate;
  patcher(FBestCandidate);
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
  if (FWorkingCopy.empty()) {
    SetStatus("Не найден временный файл");
    return;
  }
  // A side that does not fit the header is not written at all rather than
  // written cut short. Without any candidate there is nothing to apply: the
  // cleared entry would stamp 0 x 0 into the working copy and a commit would
  // then save a texture that no longer loads.
  QString Failure;
  if (HeightFits && WidthFits && I < FCandidateCount) {
    try {
      // Patched in a copy that replaces the working copy only when complete.
      PatchDdsResolutionSafely(FWorkingCopy, FWorkingCopy, static_cast<int32_t>(Width),
                               static_cast<int32_t>(Height), imaging::rmReplace);
    } catch (const EPatchError& E) {
      if (E.Kind() == TPatchFailure::pfNotFound)
        Failure = "Не найден временный файл";
      else if (E.Kind() == TPatchFailure::pfEmpty)
        Failure = "Текстура имеет размер 0 байт";
      else
        Failure = "Ошибка при изменении временного файла: " + QString::fromUtf8(E.what());
    }
  }
  TreeChange(FWorkingCopy);
  // A candidate whose copy does not load may not be committed; the others
  // can still be tried.
  Button5->setEnabled(FSupported);
  if (!Failure.isEmpty()) SetStatus(Failure);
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
  if (FWorkingCopy.empty() || !FSupported || FFileName != FWorkingCopy) return;
  uint32_t Width = 0, Height = 0, OpenedWidth = 0, OpenedHeight = 0;
  if (!ReadHeaderSize(FWorkingCopy, Width, Height)) {
    ShowError("Ошибка при сохранении файла.\nНе найден временный файл.");
    return;
  }
  if (ReadHeaderSize(FOpenedFileName, OpenedWidth, OpenedHeight) && Width == OpenedWidth &&
      Height == OpenedHeight) {
    // Nothing would change: the copy would only duplicate the opened file.
    ShowMessage("Разрешение " + Resolution(Width, Height) +
                " уже записано в заголовке открытого файла. Сохранять нечего: выберите другое разрешение.");
    SetStatus("Разрешение не изменено: файл не записан.");
    return;
  }
  const std::string Committed = FixedFileName(FOpenedFileName);
  ResetCandidates();
  for (QPushButton* B : {BtnSave, Button3, Button4, Button5}) B->setEnabled(false);
  QString Failure;
  int64_t Size = -1, Modified = -1;
  if (!FileStamp(FOpenedFileName, Size, Modified) || Size != FOpenedSize || Modified != FOpenedModified) {
    Failure = "Файл " + Q(FOpenedFileName) + " изменился или исчез после открытия; откройте его заново.";
  } else if (PathEntryExists(Committed)) {
    Failure = "Файл " + Q(Committed) + " уже существует.";
  } else {
    // Written from the opened file itself with only the two size fields
    // changed, as a new file moved into place only when complete: what is
    // committed is exactly that texture with the chosen header.
    try {
      PatchDdsResolutionSafely(FOpenedFileName, Committed, static_cast<int32_t>(Width),
                               static_cast<int32_t>(Height), imaging::rmCreateNew);
    } catch (const std::exception& E) {
      Failure = QString::fromUtf8(E.what());
    }
  }
  DeleteWorkingCopy();
  if (!Failure.isEmpty()) {
    ShowError("Ошибка при сохранении файла.\n" + Failure);
    return;
  }
  TreeChange(Committed);
  SetStatus("Сохранено: " + Q(Committed) + " (" + Resolution(Width, Height) + ")");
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
  QString Failure;
  try {
    if (!FImage->SaveMultiToFile(Target)) Failure = "формат не может записать эту текстуру";
  } catch (const std::exception& E) {
    Failure = QString::fromUtf8(E.what());
  }
  if (!Failure.isEmpty()) {
    ShowError("Ошибка при экспорте текстуры в " + Q(Target) + ":\n" + Failure);
    return;
  }
  const TImageFileFormat* Writer = FileFormatByFileName(Target);
  const std::vector<std::string> Written =
      Writer != nullptr ? Writer->OutputFileNames(Target, FImage->ImageCount()) : std::vector<std::string>{Target};
  if (Written.size() == 1)
    SetStatus("Сохранено: " + Q(Written.front()));
  else
    SetStatus("Сохранено файлов: " + QString::number(Written.size()) + " (" + Q(ExtractFileName(Written.front())) +
              " … " + Q(ExtractFileName(Written.back())) + ")");
}

std::vector<std::string> TMainForm::ExistingOutputs(const std::string& Target) const {
  std::vector<std::string> Result;
  const TImageFileFormat* Writer = FileFormatByFileName(Target);
  if (Writer == nullptr) return Result;
  for (const std::string& Name : Writer->OutputFileNames(Target, FImage->ImageCount()))
    if (FileExists(Name)) Result.push_back(Name);
  return Result;
}
