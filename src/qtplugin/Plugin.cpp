#include "Plugin.h"

#include <QFileDevice>
#include <QIODevice>
#include <QVariant>
#include <algorithm>
#include <cstring>
#include <string>

#include "Catalogue.h"
#include "Imaging.h"
#include "PlatformStreams.h"

using namespace imaging;

namespace {

// What this plugin offers: the formats Qt does not read itself, and
// animated PNG by its own name (Qt reads a .png as a still picture). The
// list mirrors the keys of the plugin's metadata.
const char* const kOfferedFormats[] = {"dds", "tga", "pam", "pfm", "mng", "jng", "apng"};

bool Offered(const QByteArray& Format) {
  const QByteArray Lower = Format.toLower();
  for (const char* F : kOfferedFormats)
    if (Lower == F) return true;
  return false;
}

// The registered format for a key of this plugin, or null.
TImageFileFormat* FormatFor(const QByteArray& Format) {
  InitImaging();
  const QByteArray Lower = Format.toLower();
  return FileFormatByExtension(Lower == "apng" ? std::string("png") : Lower.toStdString());
}

bool HasAlpha(TImageFormat Format) {
  const TImageFormatInfo* Info = GetFormatInfo(Format);
  return Info == nullptr || Info->HasAlphaChannel || Info->IsSpecial;
}

// A copy of Src as 32-bit (A)RGB in a QImage, or a null image when Qt's own
// allocation limit refuses the size. A picture without alpha comes as
// RGB32: its converted alpha is all opaque.
QImage ToQImage(const TImageData& Src) {
  TImageDataOwner Converted;
  const TImageData* Copy = &Src;
  if (Src.Format != ifA8R8G8B8) {
    ConvertImageDataTo(Src, ifA8R8G8B8, Converted.Get());
    Copy = &Converted.Get();
  }
  QImage Result;
  const QImage::Format Format = HasAlpha(Src.Format) ? QImage::Format_ARGB32 : QImage::Format_RGB32;
  if (!QImageIOHandler::allocateImage(QSize(Copy->Width, Copy->Height), Format, &Result)) return QImage();
  const size_t RowBytes = size_t(Copy->Width) * 4;
  const auto* Bits = static_cast<const uint8_t*>(Copy->Bits);
  for (int32_t Y = 0; Y < Copy->Height; ++Y)
    std::memcpy(Result.scanLine(Y), Bits + size_t(Y) * RowBytes, RowBytes);
  return Result;
}

// Qt counts the repetitions after the first play (-1: for ever); the
// library counts the plays (0: for ever).
int QtLoopCount(int Plays) { return Plays == 0 ? -1 : std::max(Plays - 1, 0); }

// The library's numbered options for the Qt ones, in the save's own context.
void ApplyWriteOptions(TImagingContext& Context, int Quality, int Compression, const QByteArray& SubType) {
  constexpr int32_t OptionJpegQuality = 10;
  constexpr int32_t OptionPNGCompressLevel = 26;
  if (Quality >= 0) Context.SetOption(OptionJpegQuality, std::min(Quality, 100));
  // Qt's compression ratio runs 0..100; the deflate level 0..9.
  if (Compression >= 0) Context.SetOption(OptionPNGCompressLevel, std::min(Compression, 100) * 9 / 100);
  const QByteArray Sub = SubType.toLower();
  if (Sub == "dxt1") Context.SetOption(OptionSaveFormat, ifDXT1);
  if (Sub == "dxt3") Context.SetOption(OptionSaveFormat, ifDXT3);
  if (Sub == "dxt5") Context.SetOption(OptionSaveFormat, ifDXT5);
}

}  // namespace

QImageIOPlugin::Capabilities TImagingIOPlugin::capabilities(QIODevice* Device, const QByteArray& Format) const {
  try {
    if (!Format.isEmpty()) {
      if (!Offered(Format)) return {};
      const TImageFileFormat* F = FormatFor(Format);
      if (F == nullptr) return {};
      Capabilities Result;
      if (F->CanLoad()) Result |= CanRead;
      // An animation is written by the PNG writer under its own name only.
      if (F->CanSave() && Format.toLower() != "apng") Result |= CanWrite;
      return Result;
    }
    if (Device != nullptr && Device->isReadable() && !TImagingIOHandler::DetectFormat(Device).isEmpty())
      return CanRead;
  } catch (...) {
  }
  return {};
}

QImageIOHandler* TImagingIOPlugin::create(QIODevice* Device, const QByteArray& Format) const {
  QByteArray Name = Format.toLower();
  if (Name.isEmpty() && Device != nullptr) Name = TImagingIOHandler::DetectFormat(Device);
  auto* Handler = new TImagingIOHandler(Name);
  Handler->setDevice(Device);
  Handler->setFormat(Name);
  return Handler;
}

TImagingIOHandler::TImagingIOHandler(const QByteArray& Format) : FFormat(Format) {}

QByteArray TImagingIOHandler::DetectFormat(QIODevice* Device) {
  try {
    // Every offered format is recognised from its first few hundred bytes.
    const QByteArray Head = Device->peek(4096);
    if (Head.isEmpty()) return {};
    InitImaging();
    const QByteArray Ext = QByteArray::fromStdString(DetectMemoryFormat(Head.constData(), Head.size()));
    return Offered(Ext) ? Ext : QByteArray();
  } catch (...) {
    return {};
  }
}

bool TImagingIOHandler::Animated() const { return FFormat == "mng" || FFormat == "apng"; }

bool TImagingIOHandler::canRead() const {
  if (device() == nullptr) return false;
  if (FDecoded) return FCurrent < FImages.size();
  if (FHeadersRead && FHasHeaders) return FCurrent < FHeaderSizes.size();
  if (FDataRead) return FData != nullptr && FSize > 0;
  if (!Animated() && !DetectFormat(device()).isEmpty()) return true;
  // An animated PNG is a PNG to the detection, which leaves it to Qt.
  const TImageFileFormat* Format = FormatFor(FFormat);
  if (Format == nullptr) return false;
  const QByteArray Head = device()->peek(64);
  return DetectMemoryFormat(Head.constData(), Head.size()) == Format->Extensions().front();
}

bool TImagingIOHandler::EnsureData() {
  if (FDataRead) return FData != nullptr && FSize > 0;
  FDataRead = true;
  if (device() == nullptr) return false;
  // A file is mapped rather than copied: a thumbnail of a large texture
  // touches only its headers and one small level.
  if (auto* File = qobject_cast<QFileDevice*>(device()); File != nullptr && File->pos() == 0) {
    const qint64 Size = File->size();
    if (uchar* Mapped = Size > 0 ? File->map(0, Size) : nullptr) {
      FData = reinterpret_cast<const char*>(Mapped);
      FSize = Size;
      File->seek(Size);
      return true;
    }
  }
  FOwnedData = device()->readAll();
  FData = FOwnedData.constData();
  FSize = FOwnedData.size();
  return FSize > 0;
}

bool TImagingIOHandler::EnsureHeaders() {
  if (FHeadersRead) return FHasHeaders;
  FHeadersRead = true;
  try {
    const TImageFileFormat* Format = FormatFor(FFormat);
    if (Format == nullptr || Animated() || !EnsureData()) return false;
    TImagingContext Context;
    TImageHeaders Headers;
    if (!Format->LoadHeadersFromMemory(Context, FData, FSize, Headers)) return false;
    for (const TImageHeader& H : Headers)
      FHeaderSizes.push_back(
          QSize(H.VisibleWidth > 0 ? H.VisibleWidth : H.Width, H.VisibleHeight > 0 ? H.VisibleHeight : H.Height));
    FHeaderAlpha = HasAlpha(Headers.front().Format);
    FLayout = Context.Info;
    FHasHeaders = true;
  } catch (...) {
    FHeaderSizes.clear();
  }
  return FHasHeaders;
}

bool TImagingIOHandler::EnsureDecoded() {
  if (FDecoded) return !FDecodeFailed;
  FDecoded = true;
  FDecodeFailed = true;
  try {
    const TImageFileFormat* Format = FormatFor(FFormat);
    if (Format == nullptr || !Format->CanLoad() || !EnsureData()) return false;
    // A context of this read's own: any number of threads read at once.
    TImagingContext Context;
    TImageArrayOwner Images;
    if (!Format->LoadFromMemory(Context, FData, FSize, Images.Get(), false)) return false;
    for (const TImageData& Image : Images.Get()) {
      QImage Q = ToQImage(Image);
      if (Q.isNull()) return false;
      FImages.push_back(std::move(Q));
    }
    for (int32_t Delay : Context.Info.FrameDelays) FDelays.push_back(Delay);
    FPlays = Context.Info.LoopCount;
    FDecodeFailed = FImages.isEmpty();
  } catch (...) {
    FImages.clear();
  }
  return !FDecodeFailed;
}

int TImagingIOHandler::SurfaceForScaledSize(int Index) const {
  // The levels of one face or slice follow one another; a volume's levels
  // hold different numbers of slices, so it keeps the surface asked for.
  const int Levels = std::max(FLayout.MipMaps, 1);
  if (!FScaledSize.isValid() || FLayout.Volume || Levels <= 1) return Index;
  const int Last = Index - Index % Levels + Levels - 1;
  int Best = Index;
  for (int I = Index + 1; I <= Last && I < FHeaderSizes.size(); ++I) {
    const QSize S = FHeaderSizes[I];
    if (S.width() < FScaledSize.width() || S.height() < FScaledSize.height()) break;
    Best = I;
  }
  return Best;
}

QImage TImagingIOHandler::ReadSurface(int Index) {
  const TImageFileFormat* Format = FormatFor(FFormat);
  if (Format == nullptr) return QImage();
  TImagingContext Context;
  Context.OnlyImage = SurfaceForScaledSize(Index);
  TImageArrayOwner Images;
  if (!Format->LoadFromMemory(Context, FData, FSize, Images.Get(), false) || Images.Get().size() != 1)
    return QImage();
  return ToQImage(Images.Get().front());
}

bool TImagingIOHandler::read(QImage* Image) {
  if (Image == nullptr) return false;
  QImage Result;
  try {
    if (FFormat == "dds" && EnsureHeaders()) {
      if (FCurrent >= FHeaderSizes.size()) return false;
      Result = ReadSurface(FCurrent);
    } else {
      if (!EnsureDecoded() || FCurrent >= FImages.size()) return false;
      Result = FImages[FCurrent];
      // A movie reads frame after frame; a still picture stays where it is
      // until the reader jumps.
      if (Animated()) ++FCurrent;
    }
  } catch (...) {
    return false;
  }
  if (Result.isNull()) return false;
  if (FScaledSize.isValid() && Result.size() != FScaledSize)
    Result = Result.scaled(FScaledSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  *Image = std::move(Result);
  return true;
}

int TImagingIOHandler::imageCount() const {
  auto* Self = const_cast<TImagingIOHandler*>(this);
  if (FFormat == "dds" && Self->EnsureHeaders()) return int(FHeaderSizes.size());
  return Self->EnsureDecoded() ? int(FImages.size()) : 0;
}

bool TImagingIOHandler::jumpToImage(int ImageNumber) {
  if (ImageNumber < 0 || ImageNumber >= imageCount()) return false;
  FCurrent = ImageNumber;
  return true;
}

bool TImagingIOHandler::jumpToNextImage() { return jumpToImage(FCurrent + 1); }

int TImagingIOHandler::currentImageNumber() const { return FCurrent; }

int TImagingIOHandler::nextImageDelay() const {
  // Asked after a frame was read: the time that frame stays.
  // A file without timing shows each frame a tenth of a second, as
  // viewers commonly do.
  const int Shown = Animated() ? FCurrent - 1 : FCurrent;
  if (!FDecoded || !Animated()) return 0;
  if (FDelays.isEmpty()) return 100;
  return FDelays[std::clamp(Shown, 0, int(FDelays.size()) - 1)];
}

int TImagingIOHandler::loopCount() const {
  if (!Animated() || !const_cast<TImagingIOHandler*>(this)->EnsureDecoded()) return 0;
  return QtLoopCount(FPlays);
}

bool TImagingIOHandler::supportsOption(ImageOption Option) const {
  switch (Option) {
    case Size:
    case ImageFormat:
    case ScaledSize:
    case Animation:
    case Quality:
    case CompressionRatio:
    case SubType:
    case SupportedSubTypes:
      return true;
    default:
      return false;
  }
}

QVariant TImagingIOHandler::option(ImageOption Option) const {
  auto* Self = const_cast<TImagingIOHandler*>(this);
  switch (Option) {
    case Size:
      if (Self->EnsureHeaders())
        return FCurrent < FHeaderSizes.size() ? QVariant(FHeaderSizes[FCurrent]) : QVariant();
      if (!Self->EnsureDecoded() || FCurrent >= FImages.size()) return {};
      return FImages[FCurrent].size();
    case ImageFormat:
      if (Self->EnsureHeaders()) return FHeaderAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
      if (!Self->EnsureDecoded() || FImages.isEmpty()) return {};
      return FImages[std::min(FCurrent, int(FImages.size()) - 1)].format();
    case ScaledSize:
      return FScaledSize;
    case Animation:
      return Animated();
    case Quality:
      return FQuality;
    case CompressionRatio:
      return FCompression;
    case SubType:
      return FSubType;
    case SupportedSubTypes:
      if (FFormat == "dds") return QVariant::fromValue(QList<QByteArray>{"dxt1", "dxt3", "dxt5"});
      return {};
    default:
      return {};
  }
}

void TImagingIOHandler::setOption(ImageOption Option, const QVariant& Value) {
  if (Option == ScaledSize) FScaledSize = Value.toSize();
  if (Option == Quality) FQuality = Value.toInt();
  if (Option == CompressionRatio) FCompression = Value.toInt();
  if (Option == SubType) FSubType = Value.toByteArray();
}

bool TImagingIOHandler::write(const QImage& Image) {
  if (device() == nullptr || Image.isNull()) return false;
  try {
    const QImage Src = Image.convertToFormat(QImage::Format_ARGB32);
    const TImageFileFormat* Format = FormatFor(FFormat);
    if (Format == nullptr || !Format->CanSave()) return false;
    TImageArrayOwner Images;
    Images.Get().resize(1);
    ZeroImageData(Images.Get()[0]);
    if (!AllocImageData(Src.width(), Src.height(), ifA8R8G8B8, Images.Get()[0])) return false;
    const size_t RowBytes = size_t(Src.width()) * 4;
    auto* Bits = static_cast<uint8_t*>(Images.Get()[0].Bits);
    for (int Y = 0; Y < Src.height(); ++Y)
      std::memcpy(Bits + size_t(Y) * RowBytes, Src.constScanLine(Y), RowBytes);
    TMemoryStream Out;
    TImagingContext Context;
    ApplyWriteOptions(Context, FQuality, FCompression, FSubType);
    if (!Format->SaveToStream(Context, &Out, Images.Get(), false)) return false;
    const auto Size = qint64(Out.Data().size());
    return device()->write(reinterpret_cast<const char*>(Out.Data().data()), Size) == Size;
  } catch (...) {
    return false;
  }
}
