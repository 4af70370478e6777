// A Qt image-format plugin over the library's registry: any Qt 6 program
// (image viewers, file-manager thumbnails) reads the formats that Qt does
// not read itself (DDS, Targa, PAM, PFM, MNG, JNG, and animated PNG when
// asked for "apng") and writes those the library can save. Nothing from the
// library crosses this border: every failure becomes a false result of the
// handler.
#pragma once

#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QSize>
#include <QVector>

#include "Context.h"

class TImagingIOPlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tavisker.json")

 public:
  Capabilities capabilities(QIODevice* Device, const QByteArray& Format) const override;
  QImageIOHandler* create(QIODevice* Device, const QByteArray& Format = QByteArray()) const override;
};

// Walks the images of a file the way Qt's own multi-image handlers do.
// Textures (the mipmap levels, faces and slices of a DDS file) and still
// pictures: read() reads the current image, jumpToImage() and
// jumpToNextImage() move. Animations (MNG, APNG): read() reads the current
// frame and moves on, as QMovie expects, with each frame's delay and the
// loop count. A DDS texture decodes only the surface read, and with a
// scaled size the smallest mipmap level that is still at least that size;
// its size and image count come from the headers alone.
class TImagingIOHandler : public QImageIOHandler {
 public:
  explicit TImagingIOHandler(const QByteArray& Format);

  bool canRead() const override;
  bool read(QImage* Image) override;
  bool write(const QImage& Image) override;
  int imageCount() const override;
  bool jumpToImage(int ImageNumber) override;
  bool jumpToNextImage() override;
  int currentImageNumber() const override;
  int nextImageDelay() const override;
  int loopCount() const override;
  QVariant option(ImageOption Option) const override;
  void setOption(ImageOption Option, const QVariant& Value) override;
  bool supportsOption(ImageOption Option) const override;

  // The registry's extension of the format the content has, when this
  // plugin offers it; empty otherwise. Leaves the device where it was.
  static QByteArray DetectFormat(QIODevice* Device);

 private:
  bool Animated() const;
  // The file's bytes, read (or mapped) once.
  bool EnsureData();
  // Sizes and layout from the headers, for formats that describe their
  // images without decoding them; false for the others.
  bool EnsureHeaders();
  // Every image decoded, for the formats read whole.
  bool EnsureDecoded();
  // The image read for the current position: for a texture with a scaled
  // size, the level that serves it.
  QImage ReadSurface(int Index);
  int SurfaceForScaledSize(int Index) const;

  QByteArray FFormat;
  bool FDataRead = false;
  QByteArray FOwnedData;
  const char* FData = nullptr;
  qint64 FSize = 0;

  bool FHeadersRead = false;
  bool FHasHeaders = false;
  QVector<QSize> FHeaderSizes;
  bool FHeaderAlpha = true;
  imaging::TLoadInfo FLayout;

  bool FDecoded = false;
  bool FDecodeFailed = false;
  QVector<QImage> FImages;
  QVector<int> FDelays;
  int FPlays = 1;

  int FCurrent = 0;
  QSize FScaledSize;
  int FQuality = -1;
  int FCompression = -1;
  QByteArray FSubType;
};
