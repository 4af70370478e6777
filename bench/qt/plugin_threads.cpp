// A plain Qt 6 program reading DDS textures through the image plugin on one
// thread and then on two, as a thumbnailer does: the ratio of the two wall
// times says whether readers of the plugin run side by side. The pictures
// read on two threads must equal those read on one.
//
// usage: plugin_threads PLUGIN_FOLDER WORK_FOLDER [ROUNDS]
// (PLUGIN_FOLDER holds imageformats/ with the plugin; the textures, 8 each
// of DXT1, DXT5 and A8R8G8B8 at 1000x1000, are made once in WORK_FOLDER.)
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Dds.h"
#include "Imaging.h"

using namespace imaging;
namespace fs = std::filesystem;

namespace {

constexpr int kSide = 1000;
constexpr int kPerFormat = 8;

// Smooth colour with some detail, different for every texture.
void MakeTextures(const fs::path& Folder, std::vector<std::string>& Files) {
  fs::create_directories(Folder);
  const TImageFormat Formats[] = {ifDXT1, ifDXT5, ifA8R8G8B8};
  for (TImageFormat Format : Formats) {
    for (int N = 0; N < kPerFormat; ++N) {
      const fs::path Path = Folder / (FormatDisplayName(Format) + "-" + std::to_string(N) + ".dds");
      Files.push_back(Path.string());
      if (fs::exists(Path)) continue;
      TImageDataOwner Image;
      AllocImageData(kSide, kSide, ifA8R8G8B8, *Image);
      auto* P = static_cast<uint8_t*>(Image->Bits);
      for (int Y = 0; Y < kSide; ++Y)
        for (int X = 0; X < kSide; ++X, P += 4) {
          P[0] = uint8_t(X * (N + 1) / 4 + Y / 8);
          P[1] = uint8_t(Y * (N + 2) / 4 ^ X / 16);
          P[2] = uint8_t((X + Y) / 3 + N * 20);
          P[3] = uint8_t(255 - (X ^ Y) % 64);
        }
      if (Format != ifA8R8G8B8) ConvertImageData(*Image, Format);
      if (!SaveImageDataToFile(Path.string(), *Image)) {
        std::fprintf(stderr, "cannot write %s\n", Path.c_str());
        std::exit(2);
      }
    }
  }
}

QByteArray Hash(const QImage& Image) {
  QCryptographicHash H(QCryptographicHash::Sha1);
  for (int Y = 0; Y < Image.height(); ++Y)
    H.addData(QByteArrayView(reinterpret_cast<const char*>(Image.constScanLine(Y)), Image.width() * 4));
  return H.result();
}

// Reads every file on Threads threads, files taken in turn; the seconds of
// wall time, and each picture's hash in Hashes.
double ReadAll(const std::vector<std::string>& Files, int Threads, std::vector<QByteArray>& Hashes) {
  Hashes.assign(Files.size(), QByteArray());
  std::atomic<size_t> Next{0};
  std::atomic<bool> Failed{false};
  auto Work = [&] {
    for (size_t I = Next++; I < Files.size(); I = Next++) {
      QImageReader Reader(QString::fromStdString(Files[I]), "dds");
      const QImage Image = Reader.read();
      if (Image.isNull()) Failed = true;
      Hashes[I] = Hash(Image.convertToFormat(QImage::Format_ARGB32));
    }
  };
  const auto Start = std::chrono::steady_clock::now();
  std::vector<std::thread> Pool;
  for (int T = 1; T < Threads; ++T) Pool.emplace_back(Work);
  Work();
  for (std::thread& T : Pool) T.join();
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  if (Failed) {
    std::fprintf(stderr, "a texture did not load through the plugin\n");
    std::exit(2);
  }
  return Seconds;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 3) {
    std::fprintf(stderr, "usage: %s PLUGIN_FOLDER WORK_FOLDER [ROUNDS]\n", Argv[0]);
    return 2;
  }
  QCoreApplication::setLibraryPaths({QString::fromLocal8Bit(Argv[1])});
  QCoreApplication App(Argc, Argv);
  const int Rounds = Argc > 3 ? std::max(1, std::atoi(Argv[3])) : 5;
  std::vector<std::string> Files;
  MakeTextures(Argv[2], Files);

  std::vector<QByteArray> One, Two;
  ReadAll(Files, 1, One);  // warm the page cache and the plugin
  std::vector<double> T1, T2;
  for (int R = 0; R < Rounds; ++R) {
    T1.push_back(ReadAll(Files, 1, One));
    T2.push_back(ReadAll(Files, 2, Two));
    if (One != Two) {
      std::fprintf(stderr, "pictures read on two threads differ from those read on one\n");
      return 1;
    }
  }
  std::sort(T1.begin(), T1.end());
  std::sort(T2.begin(), T2.end());
  const double M1 = T1[T1.size() / 2], M2 = T2[T2.size() / 2];
  std::printf("Qt plugin, %zu DDS textures of %dx%d (DXT1, DXT5, A8R8G8B8), median of %d:\n", Files.size(), kSide,
              kSide, Rounds);
  std::printf("  one thread  %.3f s\n  two threads %.3f s\n  speed-up    %.2f x (goal 1.6), pictures identical\n", M1,
              M2, M1 / M2);
  return 0;
}
