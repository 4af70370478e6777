// The window's repair workflow, loading and export, on Qt's offscreen
// platform.
#include "WindowFixture.h"

// The window starts at the size of the old fixed form but may be resized
// (see WindowDesktop.*), and says its name and version in Russian terms.
TEST_F(MainWindow, StartsWithThePlaceholder) {
  EXPECT_EQ(Form->windowTitle(), "Tavisker 0.2");
  EXPECT_EQ(Form->size(), QSize(810, 611));
  EXPECT_NE(Form->minimumSize(), Form->maximumSize());
  EXPECT_EQ(QCoreApplication::applicationName(), "Tavisker");
  EXPECT_EQ(Status(), "Текстура не загружена.");
  EXPECT_TRUE(Form->LabFileFormat->text().isEmpty());
  EXPECT_FALSE(Form->Supported());
  ExpectButtons({false, false, false, false, false}, "start-up");
  EXPECT_EQ(Form->Image().Width(), 8);
  EXPECT_EQ(Form->Image().Height(), 8);
  EXPECT_EQ(Form->Image().ImageCount(), 1);
  EXPECT_EQ(Form->PaintBox->width(), 810);
  EXPECT_EQ(Form->Back().Width(), Form->PaintBox->width());
  EXPECT_EQ(Form->Back().Height(), Form->PaintBox->height());
  EXPECT_TRUE(Form->CheckFilter->isChecked());
  EXPECT_FALSE(Form->CheckFilter->isVisible());
  EXPECT_FALSE(Form->BtnFirst->isVisible());
}

TEST_F(MainWindow, PlaceholderIsComposedOverTheGreyBackground) {
  // 8 x 8 fitted into the view, sampled nearest: each cell a square of the
  // fitted size over the grey background.
  const QImage V = View();
  ASSERT_EQ(V.size(), Form->PaintBox->size());
  const TRect R = TMainForm::FitRectInto(Rect(0, 0, 8, 8), Rect(0, 0, V.width(), V.height()));
  ASSERT_EQ(R.Bottom - R.Top, V.height());
  const int Cell = (R.Right - R.Left) / 8;
  const QRgb Grey = qRgb(0x97, 0x97, 0x97) & 0xFFFFFF;
  EXPECT_EQ(V.pixel(0, 0) & 0xFFFFFF, Grey);
  EXPECT_EQ(V.pixel(R.Left - 1, V.height() / 2) & 0xFFFFFF, Grey);
  EXPECT_EQ(V.pixel(R.Right, V.height() / 2) & 0xFFFFFF, Grey);
  EXPECT_EQ(V.pixel(V.width() - 1, V.height() - 1) & 0xFFFFFF, Grey);
  for (int I = 0; I < 8; ++I)
    for (int J = 0; J < 8; ++J) {
      // White cells blend over the background to 254, not 255; the top-left
      // cell is black.
      const QRgb Expected = (I + J) % 2 == 1 ? qRgb(254, 254, 254) : qRgb(0, 0, 0);
      EXPECT_EQ(V.pixel(R.Left + J * Cell + Cell / 2, R.Top + I * Cell + Cell / 2) & 0xFFFFFF, Expected & 0xFFFFFF)
          << I << "," << J;
    }
}

TEST_F(MainWindow, LoadsADxt1TextureWithMipmaps) {
  Open(kTexture);
  // Textures first, then every format the window reads, then any file.
  EXPECT_TRUE(Dialogs.LastFilter.startsWith("Текстуры (*.dds);;Все изображения (*.bmp ")) << Dialogs.LastFilter.toStdString();
  EXPECT_TRUE(Dialogs.LastFilter.endsWith(" *.pfm);;Все файлы (*)"));
  EXPECT_TRUE(Dialogs.Messages.empty());
  EXPECT_EQ(Form->LabFileName->text(), "texture_alpha_dxt1_no_alpha.dds");
  EXPECT_EQ(Form->LabFileName->toolTip(), QFileInfo(kTexture).absoluteFilePath());
  EXPECT_EQ(Form->LabFileFormat->text(), "DDS (DirectDraw Surface)");
  EXPECT_EQ(Form->LabPixelFormat->text(), "DXT1");
  EXPECT_EQ(Form->Label5->text(), "256×256 пикс.");
  EXPECT_EQ(Form->Label3->text(), QLocale().toString(65536));
  EXPECT_EQ(Form->Label3->text(), "65\u00A0536");
  EXPECT_TRUE(Status().startsWith("Текстура загружена за ")) << Status().toStdString();
  EXPECT_TRUE(Status().endsWith(" мс."));
  EXPECT_EQ(Form->windowTitle(), "texture_alpha_dxt1_no_alpha.dds — Tavisker 0.2");
  EXPECT_TRUE(Form->Supported());
  ExpectButtons({true, false, false, false, true}, "file loaded");

  TMultiImage& Image = Form->Image();
  ASSERT_EQ(Image.ImageCount(), 9);
  ASSERT_EQ(Form->OriginalFormats().size(), 9u);
  for (int I = 0; I < 9; ++I) {
    EXPECT_EQ(Form->OriginalFormats()[I], ifDXT1) << I;
    EXPECT_EQ(Image.DataArray()[I].Format, ifA8R8G8B8) << I;
  }
  EXPECT_EQ(Image.ActiveImage(), 0);

  // The view shows the texture edge to edge vertically, centred.
  const QImage V = View();
  EXPECT_EQ(V.pixel(2, V.height() / 2) & 0xFFFFFF, qRgb(0x97, 0x97, 0x97) & 0xFFFFFF);
  EXPECT_NE(V.pixel(V.width() / 2, V.height() / 2) & 0xFFFFFF, qRgb(0x97, 0x97, 0x97) & 0xFFFFFF);

  const QString Folder = ARTIFACT_DIR;
  QDir().mkpath(Folder);
  EXPECT_TRUE(Form->grab().save(Folder + "/window_dxt1_loaded.png"));
}

// A DXT texture whose sides are not multiples of 4 is shown, counted and
// exported at its own size, not at the size of its whole blocks.
TEST_F(MainWindow, ShowsABlockTextureAtItsOwnSize) {
  const fs::path Path = Texture("odd.dds");
  WriteBytes(Path, block_textures::MakeBlockDds(123, 77, 1, "DXT1"));
  Open(Path);
  EXPECT_TRUE(Form->Supported());
  EXPECT_EQ(Form->LabPixelFormat->text(), "DXT1");
  EXPECT_EQ(Form->Label5->text(), "123×77 пикс.");
  EXPECT_EQ(Form->Label3->text(), QLocale().toString(9471));
  EXPECT_EQ(Form->Image().BoundsRect().Right, 123);
  EXPECT_EQ(Form->Image().BoundsRect().Bottom, 77);

  Dialogs.SaveAnswers.push_back({QString::fromStdString((Root / "odd").string()), 3});
  Click(Form->BtnSave);
  TMultiImage Saved;
  Saved.LoadMultiFromFile((Root / "odd.png").string());
  EXPECT_EQ(Saved.Width(), 123);
  EXPECT_EQ(Saved.Height(), 77);
}

// A DX10 BC7 texture: decoded at load, the panel names the stored format,
// and a patch of its header (bytes 12..19, the DX10 header after byte 128
// untouched) reloads it like any other texture.
TEST_F(MainWindow, LoadsAndRepatchesADX10Bc7Texture) {
  const fs::path Path = Texture("DX10_BC7_UNORM.dds");
  fs::copy_file(fs::path(TEST_DATA_DIR) / "DX10_BC7_UNORM.dds", Path);
  Open(Path);
  EXPECT_TRUE(Form->Supported());
  EXPECT_EQ(Form->LabFileFormat->text(), "DDS (DirectDraw Surface)");
  EXPECT_EQ(Form->LabPixelFormat->text(), "BC7 (DXGI BC7_UNORM)");
  EXPECT_EQ(Form->Label5->text(), "129×66 пикс.");
  ASSERT_EQ(Form->Image().ImageCount(), 8);
  for (int I = 0; I < 8; ++I) EXPECT_EQ(Form->OriginalFormats()[I], ifA8R8G8B8) << I;
  const QImage V = View();
  EXPECT_EQ(V.pixel(V.width() / 2, 2) & 0xFFFFFF, qRgb(0x97, 0x97, 0x97) & 0xFFFFFF);  // above the picture
  EXPECT_NE(V.pixel(V.width() / 2, V.height() / 2) & 0xFFFFFF, qRgb(0x97, 0x97, 0x97) & 0xFFFFFF);

  const QString Folder = ARTIFACT_DIR;
  QDir().mkpath(Folder);
  EXPECT_TRUE(Form->grab().save(Folder + "/window_bc7_loaded.png"));

  // The same data under a header that says 66x129: still BC7, cut anew.
  std::vector<uint8_t> Bytes = ReadBytes(Path);
  PutDword(Bytes, 12, 129);
  PutDword(Bytes, 16, 66);
  WriteBytes(Texture("swapped.dds"), Bytes);
  Open(Texture("swapped.dds"));
  EXPECT_TRUE(Form->Supported());
  EXPECT_EQ(Form->LabPixelFormat->text(), "BC7 (DXGI BC7_UNORM)");
  EXPECT_EQ(Form->Label5->text(), "66×129 пикс.");

  // A legacy texture afterwards shows the catalogue's name again.
  Open(kTexture);
  EXPECT_EQ(Form->LabPixelFormat->text(), "DXT1");
}

TEST_F(MainWindow, SubimageNavigationStaysInRange) {
  Open(kTexture);
  ASSERT_EQ(Form->Image().ImageCount(), 9);
  Form->BtnNextClick();
  EXPECT_EQ(Form->Label5->text(), "128×128 пикс.");
  EXPECT_EQ(Form->LabPixelFormat->text(), "DXT1");
  Form->BtnLastClick();
  EXPECT_EQ(Form->Image().ActiveImage(), 8);
  Form->BtnNextClick();
  EXPECT_EQ(Form->Image().ActiveImage(), 8);
  Form->BtnFirstClick();
  Form->BtnPrevClick();
  EXPECT_EQ(Form->Image().ActiveImage(), 0);
  EXPECT_EQ(Form->Label5->text(), "256×256 пикс.");
}

TEST_F(MainWindow, RepairsAMislabelledTexture) {
  const fs::path Opened = MakeMislabelled(Texture("wall.dds"), 512, 128);
  const std::vector<uint8_t> OpenedBytes = ReadBytes(Opened);
  Open(Opened);
  EXPECT_EQ(Form->Label5->text(), "512×128 пикс.");
  EXPECT_EQ(Form->Label3->text(), QLocale().toString(65536));

  Click(Form->Button2);
  EXPECT_EQ(Status(), "Генерация разрешений завершена. Найдено: 5.");
  // The copy is the window's own, in its private folder under the
  // temporary folder, named like the texture.
  ASSERT_FALSE(WorkingCopy().empty());
  EXPECT_EQ(WorkingCopy().parent_path().parent_path(), Root / "tmp");
  EXPECT_EQ(fs::status(WorkingCopy().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Form->FileName(), WorkingCopy().string());
  EXPECT_EQ(Form->LabFileName->text(), "wall.dds");
  ASSERT_TRUE(fs::exists(WorkingCopy()));
  // The ranking sees through the header: the texture is square.
  EXPECT_TRUE(Form->LabBest->text().contains("256×256")) << Form->LabBest->text().toStdString();
  EXPECT_EQ(Form->BestCandidate(), 0);
  QDir().mkpath(ARTIFACT_DIR);
  EXPECT_TRUE(Form->grab().save(QString(ARTIFACT_DIR) + "/window_picked.png"));
  // Until a step is made the copy carries the opened header.
  EXPECT_EQ(ReadBytes(WorkingCopy()), OpenedBytes);
  ExpectButtons({false, true, true, true, true}, "working copy loaded");

  struct Step {
    bool Forward;
    uint32_t Width, Height;
  } Steps[] = {
      // "->" five times: candidates 1, 2, 3, 4, 0.
      {true, 128, 512}, {true, 512, 128}, {true, 64, 1024}, {true, 1024, 64}, {true, 256, 256},
      // "<-" six times: 0, 4, 3, 2, 1, 0.
      {false, 256, 256}, {false, 1024, 64}, {false, 64, 1024}, {false, 512, 128}, {false, 128, 512},
      {false, 256, 256},
      // After "<-" wrapped, one "->" applies candidate 0 again.
      {true, 256, 256},
  };
  int Number = 0;
  for (const Step& S : Steps) {
    SCOPED_TRACE(++Number);
    Click(S.Forward ? Form->Button3 : Form->Button4);
    const std::vector<uint8_t> Bytes = ReadBytes(WorkingCopy());
    ASSERT_EQ(Bytes.size(), OpenedBytes.size());
    EXPECT_EQ(Dword(Bytes, 12), S.Height);
    EXPECT_EQ(Dword(Bytes, 16), S.Width);
    for (size_t I = 0; I < Bytes.size(); ++I) {
      if (I < 12 || I >= 20) {
        ASSERT_EQ(Bytes[I], OpenedBytes[I]) << "byte " << I;
      }
    }
    EXPECT_EQ(Form->Label5->text(), QString("%1×%2 пикс.").arg(S.Width).arg(S.Height));
    ExpectButtons({false, true, true, true, true}, "after a step");
  }

  const fs::path Copy = WorkingCopy();
  Click(Form->Button5);
  const fs::path Committed = Texture("wall.FIXED.dds");
  ASSERT_TRUE(fs::exists(Committed));
  EXPECT_EQ(Status(), QString::fromStdString("Сохранено: " + Committed.string() + " (256×256)."));
  const std::vector<uint8_t> Fixed = ReadBytes(Committed);
  EXPECT_EQ(Dword(Fixed, 12), 256u);
  EXPECT_EQ(Dword(Fixed, 16), 256u);
  EXPECT_EQ(Form->FileName(), Committed.string());
  EXPECT_EQ(Form->Label5->text(), "256×256 пикс.");
  EXPECT_FALSE(fs::exists(Copy));
  EXPECT_TRUE(WorkingCopy().empty());
  EXPECT_EQ(ReadBytes(Opened), OpenedBytes);  // never written
  EXPECT_TRUE(Dialogs.Messages.empty());
  ExpectButtons({false, false, false, false, true}, "committed");

  // The same texture again: the committed file is never replaced.
  Open(Opened);
  Click(Form->Button2);
  Click(Form->Button3);
  const fs::path Copy2 = WorkingCopy();
  Click(Form->Button5);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Text,
            QString::fromStdString("Ошибка при сохранении файла.\nФайл " + Committed.string() + " уже существует."));
  EXPECT_EQ(Dialogs.Messages[0].Caption, "Tavisker");
  EXPECT_EQ(ReadBytes(Committed), Fixed);
  EXPECT_FALSE(fs::exists(Copy2));
  ExpectButtons({false, false, false, false, false}, "commit refused");
}

// Files that do not load: the placeholder, every label cleared, the reason
// in the status line, no message box, and no repair button to press.
TEST_F(MainWindow, AFileThatDoesNotLoadSaysWhyAndOffersNoRepair) {
  std::vector<uint8_t> Random(4096);
  uint32_t Seed = 12345;
  for (uint8_t& B : Random) B = uint8_t((Seed = Seed * 1103515245u + 12345u) >> 24);
  std::vector<uint8_t> Cut = ReadBytes(kTexture);
  Cut.resize(200);
  const struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
    const char* Reason;
  } Cases[] = {
      {"notes.dds", {'h', 'e', 'l', 'l', 'o', '\n'}, "содержимое файла не распознано"},
      {"empty.dds", {}, "файл пуст (0 байт)"},
      {"random.dds", Random, "содержимое файла не распознано"},
      {"cut.dds", Cut, ": DDS header declares 43704 bytes of pixel data, but the file holds only 72 bytes."},
      {"name.txt", {'h', 'i'}, "расширение имени файла не принадлежит ни одному известному формату."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteBytes(Texture(C.Name), C.Bytes);
    Open(kTexture);
    Open(Texture(C.Name));
    EXPECT_TRUE(Status().startsWith(QString("Текстура не загружена: ") + C.Name + ": ")) << Status().toStdString();
    EXPECT_TRUE(Status().contains(C.Reason)) << Status().toStdString();
    EXPECT_TRUE(Status().endsWith(".")) << Status().toStdString();
    for (QLabel* L : std::initializer_list<QLabel*>{Form->LabFileName, Form->LabFileFormat, Form->LabPixelFormat,
                                                    Form->Label3, Form->Label5})
      EXPECT_TRUE(L->text().isEmpty()) << L->text().toStdString();
    EXPECT_EQ(Form->Image().Width(), 8);
    EXPECT_TRUE(Dialogs.Messages.empty());
    ExpectButtons({false, false, false, false, false}, "load failed");
    // Nothing to repair: the pick stays off whatever is pressed.
    Form->Button2Click();
    EXPECT_TRUE(WorkingCopy().empty());
  }
  EXPECT_EQ(Form->CandidateCount(), 0);
}

// A picture of another format is shown, but its bytes 12..19 are no DDS
// header: the repair is not offered, and nothing is ever written.
TEST_F(MainWindow, APngIsShownButNotRepaired) {
  const fs::path Png = Texture("picture.dds");
  fs::copy_file(fs::path(TEST_DATA_DIR) / "png" / "apng_dispose_op_none_region.png", Png);
  const std::vector<uint8_t> Before = ReadBytes(Png);
  Open(Png);
  EXPECT_TRUE(Form->Supported());
  EXPECT_TRUE(Status().endsWith("Это не текстура DDS: подбор разрешения недоступен.")) << Status().toStdString();
  ExpectButtons({false, false, false, false, true}, "png loaded");
  Form->Button2Click();
  Form->Button3Click();
  Form->Button5Click();
  EXPECT_TRUE(WorkingCopy().empty());
  EXPECT_FALSE(fs::exists(Texture("picture.FIXED.dds")));
  EXPECT_EQ(ReadBytes(Png), Before);
}

TEST_F(MainWindow, CancelledOpenKeepsTheViewAndDisablesStepping) {
  Open(kTexture);
  Click(Form->Button2);
  ExpectButtons({false, true, true, true, true}, "working copy loaded");
  QTest::mouseClick(Form->Button1, Qt::LeftButton);  // no answer: Cancel
  EXPECT_EQ(Dialogs.OpenCount, 2);
  ExpectButtons({false, false, false, false, false}, "cancelled");
  EXPECT_EQ(Form->Label5->text(), "256×256 пикс.");
  EXPECT_TRUE(Form->Supported());
  EXPECT_FALSE(fs::exists(WorkingCopy()));
}

TEST_F(MainWindow, AFailedWorkingCopySaysWhyAndLeavesSteppingOff) {
  // A temporary folder that is not there: no working copy can be made.
  Form = std::make_unique<TMainForm>((Root / "missing").string());
  Form->SetDialogs(&Dialogs);
  Open(kTexture);
  Click(Form->Button2);
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith("Ошибка при создании временного файла: "));
  EXPECT_TRUE(Dialogs.Messages[0].Text.contains("No such file or directory")) << Dialogs.Messages[0].Text.toStdString();
  EXPECT_EQ(Form->CandidateCount(), 0);
  // The pick may be tried again; nothing else is offered.
  ExpectButtons({true, false, false, false, true}, "copy failed");
  EXPECT_TRUE(WorkingCopy().empty());
}

// A commit must change something, and must write the texture that was
// opened: not a copy of it unchanged, not a file changed behind the window.
TEST_F(MainWindow, CommitWritesOnlyAChangedHeaderOfTheUnchangedTexture) {
  const fs::path Opened = Texture("right.dds");
  fs::copy_file(kTexture, Opened);
  Open(Opened);
  Click(Form->Button2);
  Click(Form->Button5);  // no step: the header in view is the file's own
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.startsWith("Разрешение 256×256 уже записано в заголовке")) << Dialogs.Messages[0].Text.toStdString();
  EXPECT_EQ(Status(), "Разрешение не изменено: файл не записан.");
  EXPECT_FALSE(fs::exists(Texture("right.FIXED.dds")));
  ExpectButtons({false, true, true, true, true}, "nothing to commit");

  // The opened file changes while the window works on its copy.
  Click(Form->Button3);
  std::vector<uint8_t> Changed = ReadBytes(Opened);
  Changed.back() ^= 0xFF;
  Changed.push_back(0);
  WriteBytes(Opened, Changed);
  Click(Form->Button5);
  ASSERT_EQ(Dialogs.Messages.size(), 2u);
  EXPECT_TRUE(Dialogs.Messages[1].Text.contains("изменился или исчез после открытия")) << Dialogs.Messages[1].Text.toStdString();
  EXPECT_FALSE(fs::exists(Texture("right.FIXED.dds")));
}

// The texture's folder may be read-only: the working copy lives elsewhere,
// and only the commit, which must write beside the texture, fails, saying why.
TEST_F(MainWindow, AReadOnlyTextureFolderStillLetsTheUserPick) {
  MakeMislabelled(Texture("wall.dds"), 512, 128);
  fs::permissions(Root / "textures", fs::perms::owner_read | fs::perms::owner_exec);
  Open(Texture("wall.dds"));
  Click(Form->Button2);
  EXPECT_TRUE(Dialogs.Messages.empty());
  ExpectButtons({false, true, true, true, true}, "picked");
  Form->JumpToBest();
  Click(Form->Button5);
  fs::permissions(Root / "textures", fs::perms::owner_all);
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_TRUE(Dialogs.Messages[0].Text.contains("Permission denied")) << Dialogs.Messages[0].Text.toStdString();
  EXPECT_FALSE(fs::exists(Texture("wall.FIXED.dds")));
}

TEST_F(MainWindow, StepsWithoutCandidatesLeaveTheWorkingCopyAlone) {
  // 60 x 52 = 3120 pixels: no ratio gives a square, so nothing is generated.
  Open(MakeMislabelled(Texture("odd.dds"), 60, 52));
  EXPECT_EQ(Form->Label3->text(), QLocale().toString(3120));
  Click(Form->Button2);
  EXPECT_EQ(Status(), "Генерация разрешений завершена. Найдено: 0.");
  const std::vector<uint8_t> Before = ReadBytes(WorkingCopy());
  Click(Form->Button3);
  Click(Form->Button4);
  EXPECT_EQ(ReadBytes(WorkingCopy()), Before);
  EXPECT_EQ(Form->Label5->text(), "60×52 пикс.");
}

TEST_F(MainWindow, ExceptionsInHandlersAreShownAndTheWindowStaysUsable) {
  Form->RunHandler([] { throw EImagingError("Broken texture"); });
  ASSERT_EQ(Dialogs.Messages.size(), 1u);
  EXPECT_EQ(Dialogs.Messages[0].Kind, TDialogs::mkError);
  EXPECT_EQ(Dialogs.Messages[0].Caption, "Tavisker");
  EXPECT_EQ(Dialogs.Messages[0].Text, "Broken texture");
  Open(kTexture);
  EXPECT_EQ(Form->Label5->text(), "256×256 пикс.");
}

// Two windows of one program repair two textures at once: each has its own
// working copy, and each commit writes its own texture.
TEST(MainWindowTwice, TwoWindowsNeverSeeEachOthersWorkingCopy) {
  char Template[] = "/tmp/tavisker-two-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const fs::path Dir = Template;
  std::vector<uint8_t> A = ReadBytes(kTexture);
  PutDword(A, 12, 128);  // 512 x 128
  PutDword(A, 16, 512);
  std::vector<uint8_t> B = ReadBytes(fs::path(TEST_DATA_DIR) / "texture_compression_bc1.dds");
  PutDword(B, 12, 64);  // 256 x 64, truly 128 x 128
  PutDword(B, 16, 256);
  WriteBytes(Dir / "a.dds", A);
  WriteBytes(Dir / "b.dds", B);
  fs::path FolderA;
  {
    TTestDialogs DialogsA, DialogsB;
    TMainForm WindowA, WindowB;  // the user's temporary folder, as in use
    WindowA.SetDialogs(&DialogsA);
    WindowB.SetDialogs(&DialogsB);
    DialogsA.Answers.push_back(QString::fromStdString((Dir / "a.dds").string()));
    DialogsB.Answers.push_back(QString::fromStdString((Dir / "b.dds").string()));
    WindowA.Button1Click();
    WindowB.Button1Click();
    WindowA.Button2Click();
    WindowB.Button2Click();
    ASSERT_FALSE(WindowA.WorkingCopyName().empty());
    EXPECT_NE(fs::path(WindowA.WorkingCopyName()).parent_path(), fs::path(WindowB.WorkingCopyName()).parent_path());
    EXPECT_NE(fs::path(WindowA.WorkingCopyName()).parent_path(), fs::path(ExecutableDirectory()));
    WindowA.JumpToBest();  // 256 x 256
    WindowB.JumpToBest();  // 128 x 128
    ASSERT_TRUE(WindowB.Supported());
    WindowA.Button5Click();
    WindowB.Button5Click();
    EXPECT_TRUE(DialogsA.Messages.empty());
    EXPECT_TRUE(DialogsB.Messages.empty());
    // Each committed file is its own texture with only the size changed.
    std::vector<uint8_t> FixedA = A, FixedB = B;
    PutDword(FixedA, 12, 256);
    PutDword(FixedA, 16, 256);
    PutDword(FixedB, 12, 128);
    PutDword(FixedB, 16, 128);
    EXPECT_EQ(ReadBytes(Dir / "a.FIXED.dds"), FixedA);
    EXPECT_EQ(ReadBytes(Dir / "b.FIXED.dds"), FixedB);
    EXPECT_EQ(WindowB.Label5->text(), "128×128 пикс.");
    // Private folders go with their windows.
    DialogsA.Answers.push_back(QString::fromStdString((Dir / "a.dds").string()));
    WindowA.Button1Click();
    WindowA.Button2Click();
    FolderA = fs::path(WindowA.WorkingCopyName()).parent_path();
    ASSERT_TRUE(fs::exists(FolderA));
  }
  EXPECT_FALSE(fs::exists(FolderA));
  EXPECT_EQ(ReadBytes(Dir / "a.dds"), A);
  EXPECT_EQ(ReadBytes(Dir / "b.dds"), B);
  fs::remove_all(Dir);
}

// The default dialogs are Qt's own: answered here through the modal widget.
TEST(MainWindowDialogs, QtDialogsReturnTheChoiceAndShowTheText) {
  TDialogs Dialogs;
  QString Filters, Chosen;
  QTimer::singleShot(0, [&] {
    auto* Dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(Dialog, nullptr);
    Filters = Dialog->nameFilters().join("|");
    Dialog->selectFile(kTexture);
    static_cast<QDialog*>(Dialog)->accept();
  });
  Chosen = Dialogs.OpenFileName(nullptr, TEST_DATA_DIR, "Текстуры (*.dds)");
  EXPECT_EQ(Filters, "Текстуры (*.dds)");
  EXPECT_EQ(QFileInfo(Chosen).canonicalFilePath(), QFileInfo(kTexture).canonicalFilePath());

  QTimer::singleShot(0, [] {
    auto* Dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(Dialog, nullptr);
    Dialog->reject();
  });
  EXPECT_TRUE(Dialogs.OpenFileName(nullptr, TEST_DATA_DIR, "Текстуры (*.dds)").isEmpty());

  QString Caption, Text;
  QTimer::singleShot(0, [&] {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(Box, nullptr);
    Caption = Box->windowTitle();
    Text = Box->text();
    Box->accept();
  });
  Dialogs.ShowMessage(nullptr, TDialogs::mkInformation, kApplicationTitle, "Ошибка при сохранении файла.");
  EXPECT_EQ(Caption, "Tavisker");
  EXPECT_EQ(Text, "Ошибка при сохранении файла.");
}

TEST(MainWindowView, FitRectInto) {
  struct Case {
    TRect Source, Target, Expected;
  } Cases[] = {
      {{0, 0, 100, 50}, {0, 0, 810, 497}, {0, 46, 810, 451}},
      {{0, 0, 8, 8}, {0, 0, 810, 497}, {156, 0, 653, 497}},
      {{0, 0, 256, 1024}, {0, 0, 810, 497}, {343, 0, 467, 497}},  // w = 124, left = (810 - 124) / 2
      {{0, 0, 810, 497}, {0, 0, 810, 497}, {0, 0, 810, 497}},     // equal ratios: second branch
      {{0, 0, 4, 2}, {10, 20, 30, 60}, {10, 35, 30, 45}},
      {{0, 0, 0, 0}, {0, 0, 810, 497}, {0, 0, 0, 0}},            // nothing to fit
      {{0, 0, 65536, 65536}, {0, 0, 810, 497}, {156, 0, 653, 497}},  // no 32-bit overflow
  };
  for (const Case& C : Cases) {
    const TRect R = TMainForm::FitRectInto(C.Source, C.Target);
    EXPECT_EQ(R.Left, C.Expected.Left);
    EXPECT_EQ(R.Top, C.Expected.Top);
    EXPECT_EQ(R.Right, C.Expected.Right);
    EXPECT_EQ(R.Bottom, C.Expected.Bottom);
  }
}

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TApplication Application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Export: the dialog opens in the texture's folder on the texture's name
// without extension, with the filter entry of the loaded file's format among
// the writers, in Russian. A known extension typed with the name decides the
// format; without one the chosen entry does.
TEST_F(MainWindow, ExportsEverySubimageInTheChosenFormat) {
  const fs::path Texture = this->Texture("texture.dds");
  fs::copy_file(kTexture, Texture);
  Open(Texture);
  ASSERT_TRUE(Form->BtnSave->isEnabled());
  Dialogs.SaveAnswers.push_back({QString::fromStdString((Root / "out").string()), 2});
  Click(Form->BtnSave);
  EXPECT_EQ(Dialogs.SaveProposed, QString::fromStdString((Root / "textures" / "texture").string()));
  EXPECT_EQ(Dialogs.SaveIndex, 7);
  EXPECT_EQ(Dialogs.SaveFilter,
            "Рисунок BMP (*.bmp)|*.bmp|Изображение JPEG (*.jpg)|*.jpg|Изображение PNG (*.png)|*.png");
  EXPECT_TRUE(Dialogs.Messages.empty());
  // Nine mipmap levels, one JPEG each, each holding its level's size.
  for (int I = 0; I < 9; ++I) {
    char Name[16];
    std::snprintf(Name, sizeof Name, "out%03d.jpg", I);
    SCOPED_TRACE(Name);
    const fs::path P = Root / Name;
    ASSERT_TRUE(fs::exists(P));
    EXPECT_EQ(DetectFileFormat(P.string()), "jpg");
    TMultiImage Saved;
    Saved.LoadMultiFromFile(P.string());
    // Levels below 4x4 are stored as one whole DXT block but export at
    // their own size.
    EXPECT_EQ(Saved.Width(), 256 >> I);
    EXPECT_EQ(Saved.Height(), 256 >> I);
  }
  EXPECT_FALSE(fs::exists(Root / "out009.jpg"));
  EXPECT_FALSE(fs::exists(Root / "out.jpg"));
  EXPECT_EQ(Status(), "Сохранено файлов: 9 (out000.jpg … out008.jpg).");

  struct TCase {
    const char* Typed;
    int32_t Entry;
    const char* Written;  // the first file written
    const char* Format;
  } Cases[] = {
      {"thr.jpg", 1, "thr000.jpg", "jpg"},   // the typed extension wins over "BMP"
      {"pic.png", 1, "pic.png", "png"},      // one animated PNG takes every level
      {"any.TGA", 3, "any000.TGA", "tga"},   // any writer's extension, any case
      {"v1.2", 3, "v1.2.png", "png"},        // not an extension: the entry's is added
      {"plain", 1, "plain000.bmp", "bmp"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Typed);
    Dialogs.SaveAnswers.push_back({QString::fromStdString((Root / C.Typed).string()), C.Entry});
    Click(Form->BtnSave);
    EXPECT_EQ(DetectFileFormat((Root / C.Written).string()), C.Format);
  }
  TMultiImage Png;
  Png.LoadMultiFromFile((Root / "pic.png").string());
  EXPECT_EQ(Png.ImageCount(), 9);
  EXPECT_FALSE(fs::exists(Root / "thr000.bmp"));
}

TEST_F(MainWindow, ExportAsksBeforeReplacingNumberedFilesAndCancelWritesNothing) {
  Open(kTexture);
  // Cancelled dialog: nothing is written.
  Click(Form->BtnSave);
  EXPECT_FALSE(fs::exists(Root / "out000.bmp"));

  WriteBytes(Root / "out003.bmp", {1, 2, 3});
  Dialogs.SaveAnswers.push_back({QString::fromStdString((Root / "out.bmp").string()), 1});
  Dialogs.ConfirmAnswer = false;
  Click(Form->BtnSave);
  ASSERT_EQ(Dialogs.Confirmations.size(), 1u);
  EXPECT_TRUE(Dialogs.Confirmations[0].contains("out003.bmp"));
  EXPECT_EQ(ReadBytes(Root / "out003.bmp"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(Root / "out000.bmp"));

  Dialogs.SaveAnswers.push_back({QString::fromStdString((Root / "out.bmp").string()), 1});
  Dialogs.ConfirmAnswer = true;
  Click(Form->BtnSave);
  EXPECT_EQ(DetectFileFormat((Root / "out003.bmp").string()), "bmp");
}

TEST_F(MainWindow, NoExportAfterACancelledOpen) {
  Open(kTexture);
  QTest::mouseClick(Form->Button1, Qt::LeftButton);  // cancelled: no answer queued
  EXPECT_FALSE(Form->BtnSave->isEnabled());
}
