#include "Plugin.h"

#include <QIODevice>
#include <QSize>
#include <QVariant>
#include <algorithm>
#include <cstring>
#include <string>

#include "Imaging.h"
#include "PlatformStreams.h"

using namespace imaging;

namespace {

// What this plugin offers: the formats Qt does not read itself. The list
// mirrors the keys of the plugin's metadata.
const char* const kOfferedFormats[] = {"dds", "tga", "pam", "pfm", "mng", "jng"};

bool Offered(const QByteArray& Format) {
  const QByteArray Lower = Format.toLower();
  for (const char* F : kOfferedFormats)
    if (Lower == F) return true;
  return false;
}

// The registered format for an extension, or null.
TImageFileFormat* FormatFor(const QByteArray& Format) {
  InitImaging();
  return FileFormatByExtension(Format.toLower().toStdString());
}

// A copy of Src as 32-bit ARGB in a QImage, or a null image when Qt's own
// allocation limit refuses the size.
QImage ToQImage(const TImageData& Src) {
  TImageDataOwner Converted;
  const TImageData* Copy = &Src;
  if (Src.Format != ifA8R8G8B8) {
    ConvertImageDataTo(Src, ifA8R8G8B8, Converted.Get());
    Copy = &Converted.Get();
  }
  QImage Result;
  if (!QImageIOHandler::allocateImage(QSize(Copy->Width, Copy->Height), QImage::Format_ARGB32, &Result))
    return QImage();
  const size_t RowBytes = size_t(Copy->Width) * 4;
  const auto* Bits = static_cast<const uint8_t*>(Copy->Bits);
  for (int32_t Y = 0; Y < Copy->Height; ++Y)
    std::memcpy(Result.scanLine(Y), Bits + size_t(Y) * RowBytes, RowBytes);
  return Result;
}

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
      if (F->CanSave()) Result |= CanWrite;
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

bool TImagingIOHandler::canRead() const {
  if (device() == nullptr) return false;
  if (FLoaded) return FCurrent < FImages.size();
  return !DetectFormat(device()).isEmpty();
}

bool TImagingIOHandler::EnsureLoaded() {
  if (FLoaded) return !FLoadFailed;
  FLoaded = true;
  FLoadFailed = true;
  if (device() == nullptr) return false;
  try {
    const QByteArray Data = device()->readAll();
    if (Data.isEmpty()) return false;
    InitImaging();
    const TImageFileFormat* Format =
        FormatFor(FFormat.isEmpty() ? QByteArray::fromStdString(DetectMemoryFormat(Data.constData(), Data.size()))
                                    : FFormat);
    if (Format == nullptr || !Format->CanLoad()) return false;
    // A context of this read's own: any number of threads read at once.
    TImagingContext Context;
    TImageArrayOwner Images;
    if (!Format->LoadFromMemory(Context, Data.constData(), Data.size(), Images.Get(), false)) return false;
    for (const TImageData& Image : Images.Get()) {
      QImage Q = ToQImage(Image);
      if (Q.isNull()) return false;
      FImages.push_back(std::move(Q));
    }
    FLoadFailed = FImages.isEmpty();
  } catch (...) {
    FImages.clear();
  }
  return !FLoadFailed;
}

bool TImagingIOHandler::read(QImage* Image) {
  if (Image == nullptr || !EnsureLoaded() || FCurrent >= FImages.size()) return false;
  *Image = FImages[FCurrent];
  // Reading moves on, as Qt's multi-image handlers do.
  ++FCurrent;
  return true;
}

int TImagingIOHandler::imageCount() const {
  return const_cast<TImagingIOHandler*>(this)->EnsureLoaded() ? int(FImages.size()) : 0;
}

bool TImagingIOHandler::jumpToImage(int ImageNumber) {
  if (!EnsureLoaded() || ImageNumber < 0 || ImageNumber >= FImages.size()) return false;
  FCurrent = ImageNumber;
  return true;
}

bool TImagingIOHandler::jumpToNextImage() { return jumpToImage(FCurrent + 1); }

int TImagingIOHandler::currentImageNumber() const { return FCurrent; }

bool TImagingIOHandler::supportsOption(ImageOption Option) const {
  return Option == Size || Option == Quality || Option == CompressionRatio || Option == SubType ||
         Option == SupportedSubTypes;
}

QVariant TImagingIOHandler::option(ImageOption Option) const {
  switch (Option) {
    case Size: {
      auto* Self = const_cast<TImagingIOHandler*>(this);
      if (!Self->EnsureLoaded() || FCurrent >= FImages.size()) return {};
      return FImages[FCurrent].size();
    }
    case Quality: return FQuality;
    case CompressionRatio: return FCompression;
    case SubType: return FSubType;
    case SupportedSubTypes:
      if (FFormat == "dds") return QVariant::fromValue(QList<QByteArray>{"dxt1", "dxt3", "dxt5"});
      return {};
    default: return {};
  }
}

void TImagingIOHandler::setOption(ImageOption Option, const QVariant& Value) {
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
    for (int Y = 0; Y < Src.height(); ++Y) std::memcpy(Bits + size_t(Y) * RowBytes, Src.constScanLine(Y), RowBytes);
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
