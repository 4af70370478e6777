// A Qt image-format plugin over the library's registry: any Qt 6 program
// (image viewers, file-manager thumbnails) reads the formats that Qt does
// not read itself (DDS, Targa, PAM, PFM, MNG, JNG) and writes those the
// library can save. Nothing from the library crosses this border: every
// failure becomes a false result of the handler.
#pragma once

#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QVector>

class TImagingIOPlugin : public QImageIOPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tavisker.json")

 public:
  Capabilities capabilities(QIODevice* Device, const QByteArray& Format) const override;
  QImageIOHandler* create(QIODevice* Device, const QByteArray& Format = QByteArray()) const override;
};

// Reads every subimage (mipmap levels, cube faces, volume slices, frames)
// on first use and walks them with jumpToImage.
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
  QVariant option(ImageOption Option) const override;
  void setOption(ImageOption Option, const QVariant& Value) override;
  bool supportsOption(ImageOption Option) const override;

  // The registry's extension of the format the content has, when this
  // plugin offers it; empty otherwise. Leaves the device where it was.
  static QByteArray DetectFormat(QIODevice* Device);

 private:
  bool EnsureLoaded();

  QByteArray FFormat;
  bool FLoaded = false;
  bool FLoadFailed = false;
  QVector<QImage> FImages;
  int FCurrent = 0;
  int FQuality = -1;
  int FCompression = -1;
  QByteArray FSubType;
};
