// The repair workflow (open, pick, step, commit) and the export of the
// texture's images into other formats.
#include "Main.h"

#include <QLocale>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Classes.h"
#include "Dds.h"
#include "Imaging.h"
#include "MainText.h"
#include "Patch.h"
#include "PlatformFiles.h"
#include "Rank.h"
#include "Utility.h"

using namespace imaging;

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }
std::string S(const QString& Q) { return Q.toStdString(); }

std::string JoinLines(const std::vector<std::string>& Lines) {
  std::string R;
  for (const std::string& L : Lines) R += (R.empty() ? "" : "\n") + L;
  return R;
}

QString Sentence(QString Text) {
  Text = Text.trimmed();
  if (!Text.isEmpty() && !Text.endsWith('.') && !Text.endsWith('!') && !Text.endsWith('?')) Text += '.';
  return Text;
}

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

// The open dialog's filter: textures first, then every format the library
// reads, then anything.
QString OpenFilter() {
  InitImaging();
  QStringList Masks;
  for (int32_t I = 0; I < FileFormatCount(); ++I)
    if (FileFormatAt(I)->CanLoad())
      for (const std::string& Mask : FileFormatAt(I)->Masks()) Masks << Q(Mask);
  return QString(texts::kTexturesFilter) + ";;" + QString(texts::kImagesFilter).arg(Masks.join(' ')) + ";;" +
         texts::kAllFilesFilter;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening

void TMainForm::Button1Click() {
  DeleteWorkingCopy();
  ResetCandidates();
  for (QPushButton* B : {BtnSave, Button3, Button4, Button5}) B->setEnabled(false);
  const QString Chosen = FDialogs->OpenFileName(this, Q(TextureFolder()), OpenFilter());
  if (Chosen.isEmpty()) return;
  OpenFile(S(Chosen));
}

void TMainForm::OpenFile(const std::string& Path) {
  DeleteWorkingCopy();
  ResetCandidates();
  for (QPushButton* B : {BtnSave, Button2, Button3, Button4, Button5}) B->setEnabled(false);
  std::error_code Ec;
  const std::filesystem::path Absolute = std::filesystem::absolute(Path, Ec);
  FOpenedFileName = Ec ? Path : Absolute.lexically_normal().string();
  FZoomFit = true;
  FCentre = QPointF(0.5, 0.5);
  TreeChange(FOpenedFileName);
  // Only a texture that loaded as DDS has a header the repair may patch:
  // anything else would have other bytes overwritten at 12..19.
  FOpenedIsDds = FSupported && FLoadedFormat == "dds" && FileStamp(FOpenedFileName, FOpenedSize, FOpenedModified);
  // 64-bit: two 32-bit sides can multiply past 2^31.
  const int64_t Pixels = FSupported ? int64_t(FImage->Width()) * FImage->Height() : 0;
  FPixelCount = FOpenedIsDds && FImage->Valid() ? Pixels : 0;
  if (FSupported) Label3->setText(QLocale().toString(qlonglong(Pixels)));
  Button2->setEnabled(FOpenedIsDds);
  if (FSupported && !FOpenedIsDds) SetStatus(StatusBar->currentMessage() + " " + texts::kNotDds);
  UpdateTitle();
  UpdateZoomLabel();
  PaintBox->setFocus();
}

std::string TMainForm::TextureFolder() const {
  const std::string& Texture = !FOpenedFileName.empty() ? FOpenedFileName : FFileName;
  if (Texture.empty()) return CurrentDirectory();
  return std::filesystem::path(Texture).parent_path().string();
}

void TMainForm::DeleteWorkingCopy() {
  // The copy lives in this window's private folder: nothing else can have
  // put anything under its name.
  if (!FWorkingCopy.empty()) DeleteFileOrLink(FWorkingCopy);
  FWorkingCopy.clear();
}

// ---------------------------------------------------------------------------
// Picking and stepping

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
    ShowError(Sentence("Ошибка при создании временного файла: " + Failure));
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
  if (FSupported) SetStatus("Генерация разрешений завершена. Найдено: " + QString::number(FCandidateCount) + ".");
  PaintBox->setFocus();
}

void TMainForm::RankOpenedFile() {
  FBestCandidate = -1;
  try {
    const TRanking R = RankResolutions(FOpenedFileName);
    const TResolution Best = R.Best().Resolution;
    if (!R.Decided) {
      QString Text = texts::kBestUnknown;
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
    // The tool's own figure, written the Russian way: "99,8 %".
    const QString Sure =
        Q(ConfidenceText(R.Confidence)).replace('.', QLocale().decimalPoint()).replace("%", "\u00A0%");
    LabBest->setText("Вероятное разрешение: <a href=\"best\">" + Resolution(Best.Width, Best.Height) + "</a>" +
                     (R.Best().Current ? " (как в заголовке)" : "") + ", " + Sure);
    LabBest->setToolTip(QString(texts::kBestHint) + "\n" + Q(R.Reason));
  } catch (const std::exception& E) {
    LabBest->setText(texts::kBestUnknown);
    LabBest->setToolTip(QString::fromUtf8(E.what()));
  }
}

void TMainForm::JumpToBest() {
  if (FBestCandidate < 0 || FBestCandidate >= FCandidateCount || !Button3->isEnabled()) return;
  FCandidateIndex = FBestCandidate;
  patcher(FBestCandidate);
}

void TMainForm::StepCandidate(bool Forward) {
  if (!Button3->isEnabled()) return;
  if (Forward)
    Button3Click();
  else
    Button4Click();
}

bool TMainForm::HexDwordFits(double Value) {
  if (std::trunc(Value) >= 0 && std::trunc(Value) <= kMaxPatchDimension) return true;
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
    SetStatus("Не найден временный файл.");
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
        Failure = "Не найден временный файл.";
      else if (E.Kind() == TPatchFailure::pfEmpty)
        Failure = "Текстура имеет размер 0 байт.";
      else
        Failure = Sentence("Ошибка при изменении временного файла: " + QString::fromUtf8(E.what()));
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

// ---------------------------------------------------------------------------
// Committing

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
      Failure = Sentence(QString::fromUtf8(E.what()));
    }
  }
  DeleteWorkingCopy();
  if (!Failure.isEmpty()) {
    ShowError("Ошибка при сохранении файла.\n" + Failure);
    return;
  }
  TreeChange(Committed);
  SetStatus("Сохранено: " + Q(Committed) + " (" + Resolution(Width, Height) + ").");
}

// ---------------------------------------------------------------------------
// Export

void TMainForm::BtnSaveClick() {
  int32_t Index = FilterIndexForFileName(FFileName, false);
  const std::string Proposed =
      IncludeTrailingSeparator(TextureFolder()) + ChangeFileExt(ExtractFileName(FFileName), "");
  const QString Chosen = FDialogs->SaveFileName(this, Q(Proposed), texts::kSaveFilter, Index);
  if (Chosen.isEmpty()) return;
  // A known extension typed with the name decides the format; otherwise the
  // chosen entry does, its extension added to the name.
  std::string Target = S(Chosen);
  const std::string Typed = LowerCase(ExtractFileExt(Target));
  const TImageFileFormat* TypedFormat = Typed.size() > 1 ? FileFormatByExtension(Typed.substr(1)) : nullptr;
  if (TypedFormat == nullptr || !TypedFormat->CanSave()) {
    const std::string Ext = ExtensionForFilterIndex(Index, false);
    if (Ext.empty()) return;
    Target += "." + Ext;
  }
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
    ShowError("Ошибка при экспорте текстуры в " + Q(Target) + ":\n" + Sentence(Failure));
    return;
  }
  const TImageFileFormat* Writer = FileFormatByFileName(Target);
  const std::vector<std::string> Written =
      Writer != nullptr ? Writer->OutputFileNames(Target, FImage->ImageCount()) : std::vector<std::string>{Target};
  if (Written.size() == 1)
    SetStatus("Сохранено: " + Q(Written.front()) + ".");
  else
    SetStatus("Сохранено файлов: " + QString::number(Written.size()) + " (" + Q(ExtractFileName(Written.front())) +
              " … " + Q(ExtractFileName(Written.back())) + ").");
}

std::vector<std::string> TMainForm::ExistingOutputs(const std::string& Target) const {
  std::vector<std::string> Result;
  const TImageFileFormat* Writer = FileFormatByFileName(Target);
  if (Writer == nullptr) return Result;
  for (const std::string& Name : Writer->OutputFileNames(Target, FImage->ImageCount()))
    if (FileExists(Name)) Result.push_back(Name);
  return Result;
}
