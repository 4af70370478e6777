// Loading and viewing: a file into the window, its labels, the bar that
// picks a level, face, slice or frame, and the picture with its zoom.
#include "Main.h"

#include <QKeyEvent>
#include <QLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "Canvas.h"
#include "Classes.h"
#include "Dds.h"
#include "Imaging.h"
#include "MainText.h"
#include "PlatformClock.h"

using namespace imaging;

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }

// The library's own words end a sentence of the window's: with a full stop.
QString Sentence(QString Text) {
  Text = Text.trimmed();
  if (!Text.isEmpty() && !Text.endsWith('.') && !Text.endsWith('!') && !Text.endsWith('?')) Text += '.';
  return Text;
}

void SetValue(QLabel* Label, const QString& Text) {
  Label->setText(Text);
  Label->setToolTip(Text);
}

// The zoom's steps: the keys and the wheel move from one to the next.
constexpr double kZoomSteps[] = {1.0 / 32, 1.0 / 16, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3, 1.0 / 2, 2.0 / 3, 1, 1.5,
                                 2,        3,        4,       6,       8,       12,      16,      24,      32};

const char* const kFaceNames[] = {"+X", "−X", "+Y", "−Y", "+Z", "−Z"};

}  // namespace

QString Resolution(int64_t Width, int64_t Height) { return QString("%1×%2").arg(Width).arg(Height); }

// ---------------------------------------------------------------------------
// The picture's widget

TPaintBox::TPaintBox(TMainForm* Form, QWidget* Parent) : QWidget(Parent), FForm(Form) {
  // Every pixel is drawn by the window itself: no background erase, no
  // flicker between the erase and the picture.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
}

void TPaintBox::paintEvent(QPaintEvent*) {
  QPainter Painter(this);
  FForm->RunHandler([&] { FForm->PaintBoxPaint(Painter); });
}

void TPaintBox::resizeEvent(QResizeEvent*) {
  FForm->RunHandler([this] { FForm->ViewPanelResize(); });
}

void TPaintBox::keyPressEvent(QKeyEvent* Event) {
  switch (Event->key()) {
    case Qt::Key_Left:
    case Qt::Key_PageUp:
      FForm->RunHandler([this] { FForm->StepCandidate(false); });
      break;
    case Qt::Key_Right:
    case Qt::Key_PageDown:
      FForm->RunHandler([this] { FForm->StepCandidate(true); });
      break;
    default:
      QWidget::keyPressEvent(Event);
      return;
  }
  Event->accept();
}

void TPaintBox::wheelEvent(QWheelEvent* Event) {
  const int Steps = Event->angleDelta().y() / 120;
  if (Steps != 0) FForm->RunHandler([&] { FForm->ZoomAt(Steps, Event->position()); });
  Event->accept();
}

void TPaintBox::mousePressEvent(QMouseEvent* Event) {
  setFocus(Qt::MouseFocusReason);
  if (Event->button() != Qt::LeftButton) return;
  FDragging = true;
  FDragFrom = Event->position().toPoint();
}

void TPaintBox::mouseMoveEvent(QMouseEvent* Event) {
  if (!FDragging) return;
  const QPoint At = Event->position().toPoint();
  FForm->RunHandler([&] { FForm->PanBy(At - FDragFrom); });
  FDragFrom = At;
}

void TPaintBox::mouseReleaseEvent(QMouseEvent*) { FDragging = false; }

// ---------------------------------------------------------------------------
// Loading

void TMainForm::TreeChange(const std::string& Link) {
  FFileName = Link;
  LabFileName->setText(Q(ExtractFileName(Link)));
  // The working copy lives in a private folder: the path worth showing is
  // the texture's.
  LabFileName->setToolTip(Q(Link == FWorkingCopy && !FOpenedFileName.empty() ? FOpenedFileName : Link));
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
    // Loaded through a context of its own, which tells the texture's
    // layout, its DXGI format and an animation's timing.
    TImagingContext Context;
    FImage->LoadMultiFromFile(Context, FFileName);
    if (FImage->ImageCount() == 0 || !IsImageDataArrayValid(FImage->DataArray())) {
      SetUnsupported("файл не содержит изображений");
      return;
    }
    FLastTime = static_cast<int32_t>((MicrosecondClock() - Start) / 1000);
    // What the file lacked (data shorter than its header says) follows the
    // time, in the reader's words.
    QString Status = QString(texts::kLoadedIn).arg(QLocale().toString(FLastTime));
    for (const std::string& Warning : Context.Info.Warnings)
      Status += " " + QString(texts::kLoadWarning).arg(QString::fromStdString(Warning).replace('\n', ' '));
    SetStatus(Status);
    FLoadInfo = Context.Info;
    // A DX10 texture's data is decoded at load into catalogue formats; the
    // panel names what the file stores.
    if (Detected == "dds") FStoredFormatName = Context.Info.StoredFormatName;
    FSubimages = Detected == "dds" ? TSubimageLayout::ForTexture(Context.Info, FImage->ImageCount())
                                   : TSubimageLayout::ForImages(FImage->ImageCount());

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
    UpdateViewBar();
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

QString TMainForm::FileFormatText() const {
  const TImageFileFormat* Format = FileFormatByExtension(FLoadedFormat);
  if (Format == nullptr) return QString();
  QString Text = Q(UpperCase(FLoadedFormat)) + " (" + Q(Format->Name()) + ")";
  if (FSubimages.Texture) {
    if (FSubimages.Faces > 1) Text += QString(", ") + texts::kCubeMap;
    if (FSubimages.Volume) Text += ", " + QString(texts::kVolume).arg(FSubimages.Slices);
    if (!FSubimages.Volume && FSubimages.Slices > 1) Text += ", " + QString(texts::kArray).arg(FSubimages.Slices);
  } else if (FSubimages.Count > 1) {
    Text += ", " + QString(texts::kAnimation).arg(FSubimages.Count);
  }
  return Text;
}

QString TMainForm::PixelFormatText() const {
  const int32_t Index = FImage->ActiveImage();
  const TImageFormat Stored =
      Index >= 0 && static_cast<size_t>(Index) < FOriginalFormats.size() ? FOriginalFormats[Index] : ifUnknown;
  const QString Name = Q(FStoredFormatName.empty() ? FormatDisplayName(Stored) : FStoredFormatName);
  QStringList Extras;
  if (FLoadedFormat == "dds" && FLoadInfo.DxgiFormat != 0) {
    const QString Dxgi = Q(DxgiFormatName(FLoadInfo.DxgiFormat));
    if (!Dxgi.isEmpty() && Dxgi != Name) Extras << "DXGI " + Dxgi;
  }
  if (FLoadedFormat == "dds" && FLoadInfo.Srgb) Extras << "sRGB";
  return Extras.isEmpty() ? Name : Name + " (" + Extras.join(", ") + ")";
}

void TMainForm::SetSupported() {
  Label5->setText(Resolution(FImage->Width(), FImage->Height()) + " " + texts::kPixelsUnit);
  SetValue(LabFileFormat, FileFormatText());
  SetValue(LabPixelFormat, PixelFormatText());
  for (QWidget* W : std::initializer_list<QWidget*>{BtnPrev, BtnNext, BtnFirst, BtnLast, BtnSave, CheckFilter})
    W->setEnabled(true);
  FSupported = true;
  UpdateTitle();
}

void TMainForm::SetUnsupported(const QString& Reason) {
  FLoadedFormat.clear();
  FLoadInfo = TLoadInfo();
  FSubimages = TSubimageLayout();
  // Nothing shown may describe a file that is not loaded: every label goes.
  for (QLabel* L : std::initializer_list<QLabel*>{LabFileName, LabFileFormat, LabPixelFormat, Label3, Label5}) {
    L->clear();
    L->setToolTip(QString());
  }
  SetStatus(Reason.isEmpty()
                ? QString(texts::kNotLoaded)
                : QString(texts::kNotLoadedBecause)
                      .arg(Q(ExtractFileName(FFileName)), Sentence(QString(Reason).replace('\n', ' '))));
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
  FZoomFit = true;
  UpdateTitle();
  UpdateViewBar();
  RepaintView();
}

// ---------------------------------------------------------------------------
// Levels, faces, slices and frames

void TMainForm::ShowSubimage(int32_t Index) {
  if (!FSupported || Index < 0 || Index >= FImage->ImageCount()) return;
  FImage->SetActiveImage(Index);
  SetSupported();
  UpdateViewBar();
  RepaintView();
}

void TMainForm::BtnFirstClick() { ShowSubimage(0); }
void TMainForm::BtnPrevClick() { ShowSubimage(std::max(FImage->ActiveImage() - 1, 0)); }
void TMainForm::BtnNextClick() { ShowSubimage(std::min(FImage->ActiveImage() + 1, FImage->ImageCount() - 1)); }
void TMainForm::BtnLastClick() { ShowSubimage(FImage->ImageCount() - 1); }

void TMainForm::UpdateViewBar() {
  FUpdatingBar = true;
  const TSubimageLayout& L = FSubimages;
  const TSubimageLayout::TPlace Place = L.PlaceOf(FImage->ActiveImage());
  const bool ShowLevels = FSupported && L.Levels > 1;
  const bool ShowFaces = FSupported && L.Faces > 1;
  const int32_t Slices = L.SlicesAt(Place.Level);
  const bool ShowSlices = FSupported && (Slices > 1 || (L.Volume && L.Slices > 1));
  LevelLabel->setVisible(ShowLevels);
  LevelBox->setVisible(ShowLevels);
  FaceLabel->setVisible(ShowFaces);
  FaceBox->setVisible(ShowFaces);
  SliceLabel->setVisible(ShowSlices);
  SliceBox->setVisible(ShowSlices);
  if (ShowLevels) {
    LevelBox->clear();
    for (int32_t Level = 0; Level < L.Levels; ++Level) {
      const int32_t Index = L.IndexOf({Level, Place.Face, std::min(Place.Slice, L.SlicesAt(Level) - 1)});
      const TImageData& Image = FImage->DataArray()[size_t(std::max(Index, 0))];
      LevelBox->addItem(
          QString("%1 — %2").arg(Level).arg(Resolution(ImageVisibleWidth(Image), ImageVisibleHeight(Image))));
    }
    LevelBox->setCurrentIndex(Place.Level);
  }
  if (ShowFaces) {
    FaceBox->clear();
    for (int32_t Face = 0; Face < L.Faces; ++Face)
      FaceBox->addItem(L.Faces == 6 ? QString(kFaceNames[Face]) : QString::number(Face + 1));
    FaceBox->setCurrentIndex(Place.Face);
  }
  if (ShowSlices) {
    SliceLabel->setText(L.Texture
                            ? texts::kSliceCaption
                            : (FLoadInfo.FrameDelays.empty() && FLoadedFormat != "gif" ? texts::kImageCaption
                                                                                       : texts::kFrameCaption));
    SliceBox->setRange(1, Slices);
    SliceBox->setSuffix(QString(texts::kOf).arg(Slices));
    SliceBox->setValue(Place.Slice + 1);
  }
  UpdateZoomLabel();
  // The boxes' widths follow their new items at once, not at the next
  // round of the event loop.
  ViewBar->layout()->activate();
  FUpdatingBar = false;
}

void TMainForm::LevelBoxChanged(int Level) {
  if (FUpdatingBar || Level < 0) return;
  TSubimageLayout::TPlace Place = FSubimages.PlaceOf(FImage->ActiveImage());
  Place.Level = Level;
  Place.Slice = std::min(Place.Slice, FSubimages.SlicesAt(Level) - 1);
  ShowSubimage(FSubimages.IndexOf(Place));
}

void TMainForm::LayerChanged() {
  if (FUpdatingBar) return;
  TSubimageLayout::TPlace Place = FSubimages.PlaceOf(FImage->ActiveImage());
  if (FaceBox->isVisible()) Place.Face = std::max(FaceBox->currentIndex(), 0);
  if (SliceBox->isVisible()) Place.Slice = SliceBox->value() - 1;
  ShowSubimage(FSubimages.IndexOf(Place));
}

// ---------------------------------------------------------------------------
// The picture and its zoom

void TMainForm::FillDefault() {
  FBackCanvas->SetFillColor32(0xCC979797u);
  FBackCanvas->FillRect(Rect(0, 0, FBack->Width(), FBack->Height()));
}

QRectF TMainForm::PictureRect() const {
  const int32_t W = FImage->Width(), H = FImage->Height();
  if (FZoomFit) {
    const TRect T = FitRectInto(FImage->BoundsRect(), Rect(0, 0, PaintBox->width(), PaintBox->height()));
    return QRectF(T.Left, T.Top, T.Right - T.Left, T.Bottom - T.Top);
  }
  // Whole view pixels for the corner, so that panning moves the picture
  // without resampling it anew.
  const double SW = W * FZoom, SH = H * FZoom;
  return QRectF(std::round(PaintBox->width() / 2.0 - FCentre.x() * SW),
                std::round(PaintBox->height() / 2.0 - FCentre.y() * SH), SW, SH);
}

double TMainForm::Zoom() const {
  if (!FZoomFit) return FZoom;
  return FImage->Width() > 0 ? PictureRect().width() / FImage->Width() : 1.0;
}

void TMainForm::PaintBoxPaint(QPainter& Painter) {
  FillDefault();
  // Fitted or shrunk the picture is smoothed; enlarged, its pixels show as
  // squares, which is what one zooms in to see.
  const bool Smooth = FSupported && CheckFilter->isChecked() && (FZoomFit || FZoom < 1);
  const TResizeFilter Filter = Smooth ? rfBicubic : rfNearest;
  FImageCanvas.reset();
  if (FImage->Valid()) {
    FImageCanvas = CanvasClassForImage(FImage.get())->CreateForImage(FImage.get());
    const QRectF R = PictureRect();
    const TRect Target = Rect(int32_t(std::lround(R.left())), int32_t(std::lround(R.top())),
                              int32_t(std::lround(R.right())), int32_t(std::lround(R.bottom())));
    if (Target.Left >= 0 && Target.Top >= 0 && Target.Right <= FBack->Width() &&
        Target.Bottom <= FBack->Height()) {
      FImageCanvas->StretchDrawAlpha(FImage->BoundsRect(), FBackCanvas.get(), Target, Filter);
    } else {
      // Only the source pixels in view are scaled, into a picture of their
      // own scaled size laid over the background, which then goes into
      // the view as it is: a clip of the scaled rectangle would shift
      // each edge pixel by its own rounding.
      const double Z = R.width() / FImage->Width();
      const int32_t SX0 = std::max(int32_t(std::floor(-R.left() / Z)), 0);
      const int32_t SY0 = std::max(int32_t(std::floor(-R.top() / Z)), 0);
      const int32_t SX1 = std::min(int32_t(std::ceil((FBack->Width() - R.left()) / Z)), FImage->Width());
      const int32_t SY1 = std::min(int32_t(std::ceil((FBack->Height() - R.top()) / Z)), FImage->Height());
      const int32_t DX0 = int32_t(std::lround(R.left() + SX0 * Z)), DY0 = int32_t(std::lround(R.top() + SY0 * Z));
      const int32_t DW = int32_t(std::lround(R.left() + SX1 * Z)) - DX0;
      const int32_t DH = int32_t(std::lround(R.top() + SY1 * Z)) - DY0;
      if (SX1 > SX0 && SY1 > SY0 && DW > 0 && DH > 0) {
        TSingleImage Part(DW, DH, ifA8R8G8B8);
        std::unique_ptr<TImagingCanvas> PartCanvas = CanvasClassForImage(&Part)->CreateForImage(&Part);
        PartCanvas->SetFillColor32(0xCC979797u);
        PartCanvas->FillRect(Rect(0, 0, DW, DH));
        FImageCanvas->StretchDrawAlpha(Rect(SX0, SY0, SX1, SY1), PartCanvas.get(), Rect(0, 0, DW, DH), Filter);
        PartCanvas.reset();
        const int32_t CX = std::max(DX0, 0), CY = std::max(DY0, 0);
        const int32_t CW = std::min(DX0 + DW, FBack->Width()) - CX, CH = std::min(DY0 + DH, FBack->Height()) - CY;
        if (CW > 0 && CH > 0)
          CopyImageDataRect(*Part.ImageDataPointer(), CX - DX0, CY - DY0, CW, CH, *FBack->ImageDataPointer(), CX,
                            CY);
      }
    }
  }
  PaintImageOnCanvas(Painter, Rect(0, 0, PaintBox->width(), PaintBox->height()), *FBack);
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
  if (!FBack || PaintBox->width() <= 0 || PaintBox->height() <= 0) return;
  FBack->Resize(PaintBox->width(), PaintBox->height(), rfNearest);
  FBackCanvas->UpdateCanvasState();
  ClampCentre();
  UpdateZoomLabel();
}

void TMainForm::CheckFilterClick() { RepaintView(); }

void TMainForm::RepaintView() { PaintBox->update(); }

void TMainForm::ClampCentre() {
  // A picture larger than the view keeps the view covered; a smaller one
  // stays in its middle.
  auto Axis = [](double Centre, double Picture, double View) {
    if (Picture <= View) return 0.5;
    const double Half = View / 2 / Picture;
    return std::clamp(Centre, Half, 1 - Half);
  };
  FCentre = QPointF(Axis(FCentre.x(), FImage->Width() * FZoom, PaintBox->width()),
                    Axis(FCentre.y(), FImage->Height() * FZoom, PaintBox->height()));
}

void TMainForm::UpdateZoomLabel() {
  const QString Percent = QLocale().toString(Zoom() * 100, 'f', Zoom() < 0.1 ? 1 : 0);
  ZoomLabel->setText(FZoomFit ? QString(texts::kZoomFitted).arg(Percent)
                              : QString(texts::kZoomPercent).arg(Percent));
  for (QWidget* W : std::initializer_list<QWidget*>{ZoomLabel, BtnZoomIn, BtnZoomOut, BtnFit, BtnActual})
    W->setEnabled(FSupported);
}

void TMainForm::ZoomToFit() {
  FZoomFit = true;
  FCentre = QPointF(0.5, 0.5);
  UpdateZoomLabel();
  RepaintView();
}

void TMainForm::ZoomTo(double Scale) {
  if (!FSupported) return;
  FZoomFit = false;
  FZoom = std::clamp(Scale, kZoomSteps[0], kZoomSteps[std::size(kZoomSteps) - 1]);
  ClampCentre();
  UpdateZoomLabel();
  RepaintView();
}

namespace {

// The step Steps away from Scale: the next one up or down the list.
double StepFrom(double Scale, int Steps) {
  double Result = Scale;
  for (; Steps > 0; --Steps) {
    const double* Next = std::upper_bound(std::begin(kZoomSteps), std::end(kZoomSteps), Result * 1.001);
    Result = Next != std::end(kZoomSteps) ? *Next : kZoomSteps[std::size(kZoomSteps) - 1];
  }
  for (; Steps < 0; ++Steps) {
    const double* Next = std::lower_bound(std::begin(kZoomSteps), std::end(kZoomSteps), Result * 0.999);
    Result = Next != std::begin(kZoomSteps) ? *(Next - 1) : kZoomSteps[0];
  }
  return Result;
}

}  // namespace

void TMainForm::ZoomIn() { ZoomTo(StepFrom(Zoom(), 1)); }

void TMainForm::ZoomOut() { ZoomTo(StepFrom(Zoom(), -1)); }

void TMainForm::ZoomAt(int Steps, const QPointF& At) {
  if (!FSupported || FImage->Width() <= 0 || FImage->Height() <= 0) return;
  const QRectF Before = PictureRect();
  // The picture's point under the cursor, as fractions of its size.
  const QPointF Point((At.x() - Before.left()) / Before.width(), (At.y() - Before.top()) / Before.height());
  const double Scale = StepFrom(Zoom(), Steps);
  FZoomFit = false;
  FZoom = Scale;
  FCentre = QPointF(Point.x() - (At.x() - PaintBox->width() / 2.0) / (FImage->Width() * Scale),
                    Point.y() - (At.y() - PaintBox->height() / 2.0) / (FImage->Height() * Scale));
  ClampCentre();
  UpdateZoomLabel();
  RepaintView();
}

void TMainForm::PanBy(const QPointF& Delta) {
  if (FZoomFit || !FSupported || FImage->Width() <= 0 || FImage->Height() <= 0) return;
  FCentre -= QPointF(Delta.x() / (FImage->Width() * FZoom), Delta.y() / (FImage->Height() * FZoom));
  ClampCentre();
  RepaintView();
}

int64_t TMainForm::MicrosecondClock() {
  // The monotonic clock already counts microseconds: the scale is exactly 1.
  return MonotonicMicroseconds();
}
