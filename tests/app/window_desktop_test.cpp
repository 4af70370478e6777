// The window as a desktop program: any size, the keyboard, the zoom, Qt's
// dialogs in the window's language, levels, faces and slices, files given
// on the command line or dropped on it.
#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QWheelEvent>

#include "MainText.h"
#include "WindowFixture.h"

namespace {

const char* const kCubeMap = TEST_DATA_DIR "/DXT1_Pretoria_Gardens_DX9.dds";

// Every visible text of a widget and its children.
QStringList VisibleTexts(QWidget* Root) {
  QStringList Texts;
  for (QWidget* W : Root->findChildren<QWidget*>()) {
    if (!W->isVisible()) continue;
    if (auto* B = qobject_cast<QAbstractButton*>(W)) Texts << B->text();
    if (auto* L = qobject_cast<QLabel*>(W)) Texts << L->text();
    if (auto* C = qobject_cast<QComboBox*>(W)) Texts << C->currentText();
  }
  Texts.removeAll(QString());
  return Texts;
}

QRect InWindow(QWidget* W) { return QRect(W->mapTo(W->window(), QPoint(0, 0)), W->size()); }

}  // namespace

// The layout follows the window: at its minimum, at the old size and
// larger, no control is cut or covers another, the picture takes the rest,
// and the back image keeps the picture's size. Smaller than the minimum is
// not possible.
TEST_F(MainWindow, EverySizeKeepsTheControlsWholeAndFitsThePicture) {
  Open(kTexture);
  struct TSize {
    int Width, Height;
    const char* Name;
  } Sizes[] = {{640, 420, "minimum"}, {810, 611, "old"}, {1400, 1000, "large"}, {300, 200, "below"}};
  for (const TSize& S : Sizes) {
    SCOPED_TRACE(S.Name);
    Form->resize(S.Width, S.Height);
    QCoreApplication::processEvents();
    EXPECT_GE(Form->width(), 640);
    EXPECT_GE(Form->height(), 420);
    const QRect Window = Form->rect();
    const std::vector<QWidget*> Controls = {Form->Button1,     Form->BtnSave, Form->Button2,  Form->Button4,
                                            Form->Button3,     Form->Button5, Form->Lab1,     Form->Label2,
                                            Form->LabelPixels, Form->Label1,  Form->Label4,   Form->LevelBox,
                                            Form->ZoomLabel,   Form->BtnFit,  Form->BtnActual};
    for (size_t I = 0; I < Controls.size(); ++I) {
      QWidget* W = Controls[I];
      ASSERT_TRUE(W->isVisible()) << I;
      EXPECT_TRUE(Window.contains(InWindow(W))) << I;
      // Text not cut: a button is wider than its text, anything else at
      // least as wide as it wants to be.
      if (auto* Button = qobject_cast<QAbstractButton*>(W))
        EXPECT_GT(W->width(), Button->fontMetrics().horizontalAdvance(Button->text()) + 4) << I;
      else
        EXPECT_GE(W->width(), W->minimumSizeHint().width()) << I;
      for (size_t J = I + 1; J < Controls.size(); ++J)
        EXPECT_FALSE(InWindow(W).intersects(InWindow(Controls[J]))) << I << " and " << J;
    }
    EXPECT_EQ(Form->PaintBox->width(), Form->width());
    EXPECT_EQ(InWindow(Form->StatusBar).bottom(), Window.bottom());
    EXPECT_EQ(Form->Back().Width(), Form->PaintBox->width());
    EXPECT_EQ(Form->Back().Height(), Form->PaintBox->height());
    // The square texture fits the picture's height, centred.
    const QRectF Picture = Form->PictureRect();
    EXPECT_EQ(Picture.height(), Form->PaintBox->height());
    EXPECT_NEAR(Picture.center().x(), Form->PaintBox->width() / 2.0, 1);
    QDir().mkpath(ARTIFACT_DIR);
    EXPECT_TRUE(Form->grab().save(QString(ARTIFACT_DIR) + "/window_" + S.Name + ".png"));
  }
}

// Zoom: 1:1 shows each texel as one view pixel, enlarged views show
// squares of texels even where only part of the picture is in view, the
// wheel keeps the point under the cursor, a drag pans, and fitting brings
// the whole picture back.
TEST_F(MainWindow, ZoomShowsPixelsAndPansOverLargePictures) {
  Open(kTexture);
  TMultiImage& Image = Form->Image();
  // The opaque texture composed over the background comes out within one
  // step of each channel (the fixed-point blend gives 254 for 255).
  const auto Texel = [&](int X, int Y) {
    return static_cast<const uint32_t*>(Image.Bits())[Y * Image.Width() + X];
  };
  const auto Near = [](QRgb A, QRgb B) {
    return std::abs(qRed(A) - qRed(B)) <= 1 && std::abs(qGreen(A) - qGreen(B)) <= 1 &&
           std::abs(qBlue(A) - qBlue(B)) <= 1;
  };
  Form->ZoomTo(1.0);
  QRectF R = Form->PictureRect();
  EXPECT_EQ(R.size(), QSizeF(256, 256));
  QImage V = View();
  for (const QPoint& P : {QPoint(0, 0), QPoint(255, 255), QPoint(17, 200)})
    EXPECT_TRUE(Near(V.pixel(int(R.left()) + P.x(), int(R.top()) + P.y()), Texel(P.x(), P.y()))) << P.x();

  // Four times: 1024 pixels, more than the view; each texel a 4x4 square.
  Form->ZoomTo(4.0);
  R = Form->PictureRect();
  ASSERT_GT(R.height(), Form->PaintBox->height());
  V = View();
  for (const QPoint& P :
       {QPoint(5, 5), QPoint(Form->PaintBox->width() - 3, Form->PaintBox->height() - 2), QPoint(300, 200)}) {
    const int X = int((P.x() - R.left()) / 4), Y = int((P.y() - R.top()) / 4);
    EXPECT_TRUE(Near(V.pixel(P), Texel(X, Y))) << P.x() << "," << P.y();
    // The neighbour across a texel's edge is the next texel.
    const int Next = int(R.left()) + (X + 1) * 4;
    if (Next < V.width()) {
      EXPECT_TRUE(Near(V.pixel(Next, P.y()), Texel(X + 1, Y))) << P.x();
    }
  }
  // A drag to the right shows more of the left; the picture never leaves
  // an edge of the view uncovered.
  const QPointF Before = Form->ZoomCentre();
  Form->PanBy(QPointF(100, 0));
  EXPECT_LT(Form->ZoomCentre().x(), Before.x());
  Form->PanBy(QPointF(100000, 100000));
  EXPECT_EQ(Form->PictureRect().topLeft(), QPointF(0, 0));

  // The wheel zooms about the cursor: the texel under it stays.
  Form->ZoomTo(4.0);
  const QPointF At(400, 200);
  R = Form->PictureRect();
  const QPointF Under((At.x() - R.left()) / R.width(), (At.y() - R.top()) / R.height());
  QWheelEvent Wheel(At, Form->PaintBox->mapToGlobal(At), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(Form->PaintBox, &Wheel);
  EXPECT_EQ(Form->Zoom(), 6.0);
  R = Form->PictureRect();
  EXPECT_NEAR(R.left() + Under.x() * R.width(), At.x(), 1.0);
  EXPECT_NEAR(R.top() + Under.y() * R.height(), At.y(), 1.0);

  Form->ZoomToFit();
  EXPECT_TRUE(Form->ZoomFitted());
  EXPECT_EQ(Form->PictureRect().height(), Form->PaintBox->height());
  QDir().mkpath(ARTIFACT_DIR);
  Form->ZoomTo(8.0);
  EXPECT_TRUE(Form->grab().save(QString(ARTIFACT_DIR) + "/window_zoom8.png"));
}

// The keyboard: Ctrl+O opens, Ctrl+E exports, Ctrl+0/1/plus/minus zoom;
// Left/Right and PgUp/PgDn step through candidates on the picture; on a
// button the arrows step too instead of moving the focus on; Enter presses
// the focused button.
TEST_F(MainWindow, KeysOpenExportZoomAndStepThroughCandidates) {
  Form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  Dialogs.Answers.push_back(QString::fromStdString(MakeMislabelled(Texture("wall.dds"), 512, 128).string()));
  QTest::keyClick(Form.get(), Qt::Key_E, Qt::ControlModifier);  // nothing loaded: nothing to export
  EXPECT_TRUE(Dialogs.SaveProposed.isEmpty());
  QTest::keyClick(Form.get(), Qt::Key_O, Qt::ControlModifier);
  ASSERT_EQ(Dialogs.OpenCount, 1);
  ASSERT_TRUE(Form->Supported());
  EXPECT_TRUE(Form->PaintBox->hasFocus());
  QTest::keyClick(Form.get(), Qt::Key_E, Qt::ControlModifier);
  EXPECT_FALSE(Dialogs.SaveProposed.isEmpty());

  QTest::keyClick(Form.get(), Qt::Key_1, Qt::ControlModifier);
  EXPECT_EQ(Form->Zoom(), 1.0);
  QTest::keyClick(Form.get(), Qt::Key_Equal, Qt::ControlModifier);
  EXPECT_EQ(Form->Zoom(), 1.5);
  QTest::keyClick(Form.get(), Qt::Key_Minus, Qt::ControlModifier);
  QTest::keyClick(Form.get(), Qt::Key_Minus, Qt::ControlModifier);
  EXPECT_NEAR(Form->Zoom(), 2.0 / 3, 1e-9);
  QTest::keyClick(Form.get(), Qt::Key_0, Qt::ControlModifier);
  EXPECT_TRUE(Form->ZoomFitted());

  // Enter on the focused "Подобрать разрешение" picks.
  Form->Button2->setFocus();
  QTest::keyClick(Form->Button2, Qt::Key_Return);
  ASSERT_TRUE(Form->Button3->isEnabled());
  ASSERT_EQ(Form->CandidateCount(), 5);
  // Candidates 256x256, 128x512, 512x128, 64x1024, 1024x64.
  const auto Header = [&] {
    const std::vector<uint8_t> B = ReadBytes(Form->WorkingCopyName());
    return QSize(int(Dword(B, 16)), int(Dword(B, 12)));
  };
  EXPECT_TRUE(Form->PaintBox->hasFocus());
  QTest::keyClick(Form->PaintBox, Qt::Key_Right);
  EXPECT_EQ(Header(), QSize(128, 512));
  QTest::keyClick(Form->PaintBox, Qt::Key_PageDown);
  EXPECT_EQ(Header(), QSize(512, 128));
  QTest::keyClick(Form->PaintBox, Qt::Key_PageUp);
  EXPECT_EQ(Header(), QSize(128, 512));
  QTest::keyClick(Form->PaintBox, Qt::Key_Left);
  EXPECT_EQ(Header(), QSize(256, 256));
  // On a button the arrow steps and the focus stays: it never reaches
  // "Зафиксировать" for a space to press. (After "<-" came back to the
  // first candidate, "->" applies it once more, as the button does.)
  Form->Button3->setFocus();
  QTest::keyClick(Form->Button3, Qt::Key_Right);
  EXPECT_EQ(Header(), QSize(256, 256));
  QTest::keyClick(Form->Button3, Qt::Key_Right);
  EXPECT_TRUE(Form->Button3->hasFocus());
  EXPECT_EQ(Header(), QSize(128, 512));
  QTest::keyClick(Form->Button3, Qt::Key_Down);
  EXPECT_TRUE(Form->Button3->hasFocus());
  EXPECT_FALSE(fs::exists(Texture("wall.FIXED.dds")));

  // Ctrl+B goes to the ranking's choice.
  QTest::keyClick(Form.get(), Qt::Key_B, Qt::ControlModifier);
  EXPECT_EQ(Header(), QSize(256, 256));
}

// Qt's own dialogs and standard buttons speak the window's language.
TEST(WindowLanguage, QtDialogsAndButtonsAreInRussian) {
  auto* Application = static_cast<TApplication*>(QCoreApplication::instance());
  ASSERT_TRUE(Application->Translated()) << "qt6-translations-l10n is not installed";
  EXPECT_EQ(QLocale().language(), QLocale::Russian);

  TDialogs Dialogs;
  QStringList OpenTexts, SaveTexts, BoxTexts;
  QString OpenTitle;
  QTimer::singleShot(0, [&] {
    auto* Dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(Dialog, nullptr);
    OpenTitle = Dialog->windowTitle();
    OpenTexts = VisibleTexts(Dialog);
    Dialog->reject();
  });
  Dialogs.OpenFileName(nullptr, TEST_DATA_DIR, texts::kTexturesFilter);
  EXPECT_EQ(OpenTitle, "Открыть текстуру");
  QTimer::singleShot(0, [&] {
    auto* Dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(Dialog, nullptr);
    SaveTexts = VisibleTexts(Dialog);
    Dialog->reject();
  });
  int32_t Index = 1;
  Dialogs.SaveFileName(nullptr, TEST_DATA_DIR "/picture", texts::kSaveFilter, Index);
  QTimer::singleShot(0, [&] {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(Box, nullptr);
    BoxTexts = VisibleTexts(Box);
    Box->reject();
  });
  Dialogs.Confirm(nullptr, kApplicationTitle, "Продолжить?");

  for (const QStringList* Texts : {&OpenTexts, &SaveTexts, &BoxTexts}) {
    for (const char* English : {"&Open", "Open", "&Save", "Save", "Cancel", "&Cancel",
                                "Look in:", "File &name:", "Files of type:", "&Yes", "&No", "Yes", "No"})
      EXPECT_FALSE(Texts->contains(English)) << English << " in " << Texts->join(" | ").toStdString();
  }
  EXPECT_TRUE(OpenTexts.contains("&Открыть")) << OpenTexts.join(" | ").toStdString();
  EXPECT_TRUE(OpenTexts.contains("Отмена")) << OpenTexts.join(" | ").toStdString();
  EXPECT_TRUE(SaveTexts.contains("&Сохранить")) << SaveTexts.join(" | ").toStdString();
  EXPECT_TRUE(SaveTexts.contains("Рисунок BMP (*.bmp)")) << SaveTexts.join(" | ").toStdString();
  EXPECT_TRUE(BoxTexts.contains("&Да")) << BoxTexts.join(" | ").toStdString();
  EXPECT_TRUE(BoxTexts.contains("&Нет")) << BoxTexts.join(" | ").toStdString();
}

// Cube maps say so and show one face at a time; levels, faces and slices
// are chosen in the bar above the picture.
TEST_F(MainWindow, FacesLevelsAndSlicesAreChosenInTheBar) {
  Open(kCubeMap);
  EXPECT_EQ(Form->LabFileFormat->text(), "DDS (DirectDraw Surface), кубическая карта");
  ASSERT_TRUE(Form->FaceBox->isVisible());
  ASSERT_TRUE(Form->LevelBox->isVisible());
  EXPECT_FALSE(Form->SliceBox->isVisible());
  ASSERT_EQ(Form->FaceBox->count(), 6);
  EXPECT_EQ(Form->FaceBox->itemText(0), "+X");
  EXPECT_EQ(Form->FaceBox->itemText(3), "−Y");
  ASSERT_EQ(Form->LevelBox->count(), 8);
  EXPECT_EQ(Form->LevelBox->itemText(3), "3 — 16×16");
  Form->FaceBox->setCurrentIndex(2);  // +Y: its levels follow those of +X and -X
  EXPECT_EQ(Form->Image().ActiveImage(), 16);
  Form->LevelBox->setCurrentIndex(3);
  EXPECT_EQ(Form->Image().ActiveImage(), 19);
  EXPECT_EQ(Form->Label5->text(), "16×16 пикс.");
  EXPECT_EQ(Form->FaceBox->currentIndex(), 2);
  QDir().mkpath(ARTIFACT_DIR);
  Form->FaceBox->setCurrentIndex(4);
  Form->LevelBox->setCurrentIndex(0);
  EXPECT_TRUE(Form->grab().save(QString(ARTIFACT_DIR) + "/window_cube_face.png"));

  // A volume: its slices halve with the levels.
  Open(fs::path(TEST_DATA_DIR) / "white_noise_3d.dds");
  EXPECT_EQ(Form->LabFileFormat->text(), "DDS (DirectDraw Surface), объёмная, глубина 8");
  ASSERT_TRUE(Form->SliceBox->isVisible());
  EXPECT_FALSE(Form->FaceBox->isVisible());
  EXPECT_EQ(Form->SliceLabel->text(), "Срез:");
  EXPECT_EQ(Form->SliceBox->maximum(), 8);
  Form->SliceBox->setValue(5);
  EXPECT_EQ(Form->Image().ActiveImage(), 4);
  Form->LevelBox->setCurrentIndex(1);  // 4 slices: slice 5 becomes the last
  EXPECT_EQ(Form->SliceBox->maximum(), 4);
  EXPECT_EQ(Form->SliceBox->value(), 4);
  EXPECT_EQ(Form->Image().ActiveImage(), 8 + 3);

  // An animation's frames, and a still picture without any of it.
  Open(fs::path(TEST_DATA_DIR) / "png" / "apng_mode_grayscale.png");
  EXPECT_EQ(Form->LabFileFormat->text(), "PNG (Portable Network Graphics), анимация, кадров: 2");
  EXPECT_EQ(Form->SliceLabel->text(), "Кадр:");
  EXPECT_FALSE(Form->LevelBox->isVisible());
  Open(fs::path(TEST_DATA_DIR) / "hopper.jpg");
  for (QWidget* W : std::initializer_list<QWidget*>{Form->LevelBox, Form->FaceBox, Form->SliceBox})
    EXPECT_FALSE(W->isVisible());
}

TEST(WindowSubimages, PlacesAndIndicesFollowTheFilesOrder) {
  TLoadInfo Cube;
  Cube.CubeMap = true;
  Cube.Depth = 6;
  Cube.MipMaps = 8;
  TLoadInfo CubeArray = Cube;
  CubeArray.ArraySize = 2;
  TLoadInfo Volume;
  Volume.Volume = true;
  Volume.Depth = 8;
  Volume.MipMaps = 4;  // 8 + 4 + 2 + 1 slices
  struct TCase {
    TSubimageLayout Layout;
    TSubimageLayout::TPlace Place;
    int32_t Index;
  } Cases[] = {
      {TSubimageLayout::ForTexture(Cube, 48), {0, 0, 0}, 0},
      {TSubimageLayout::ForTexture(Cube, 48), {7, 0, 0}, 7},
      {TSubimageLayout::ForTexture(Cube, 48), {3, 2, 0}, 19},
      {TSubimageLayout::ForTexture(Cube, 48), {7, 5, 0}, 47},
      {TSubimageLayout::ForTexture(CubeArray, 96), {1, 0, 1}, 49},  // slice 1 after all six faces of slice 0
      {TSubimageLayout::ForTexture(Volume, 15), {0, 0, 7}, 7},
      {TSubimageLayout::ForTexture(Volume, 15), {1, 0, 3}, 11},
      {TSubimageLayout::ForTexture(Volume, 15), {3, 0, 0}, 14},
      {TSubimageLayout::ForImages(3), {0, 0, 2}, 2},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Index);
    EXPECT_EQ(C.Layout.IndexOf(C.Place), C.Index);
    EXPECT_EQ(C.Layout.PlaceOf(C.Index), C.Place);
  }
  // Places that hold no image.
  const TSubimageLayout V = TSubimageLayout::ForTexture(Volume, 15);
  EXPECT_EQ(V.IndexOf({1, 0, 4}), -1);
  EXPECT_EQ(V.IndexOf({4, 0, 0}), -1);
  EXPECT_EQ(TSubimageLayout::ForTexture(Cube, 48).IndexOf({0, 6, 0}), -1);
  // A layout that does not add up is taken as images side by side.
  const TSubimageLayout Odd = TSubimageLayout::ForTexture(Cube, 40);
  EXPECT_FALSE(Odd.Texture);
  EXPECT_EQ(Odd.Slices, 40);
}

// "tavisker FILE" and a file dropped on the window open it as the dialog
// would; a long name is shown elided with the whole path as its tooltip.
TEST_F(MainWindow, FilesFromTheCommandLineAndDropsOpen) {
  const std::string Long(150, 'n');
  const fs::path Path = Texture(Long + ".dds");
  fs::copy_file(kTexture, Path);
  Form->OpenFile(Path.string());
  ASSERT_TRUE(Form->Supported());
  EXPECT_TRUE(Form->Button2->isEnabled());
  EXPECT_EQ(Form->LabFileName->text(), QString::fromStdString(Long + ".dds"));
  EXPECT_EQ(Form->LabFileName->toolTip(), QString::fromStdString(Path.string()));
  EXPECT_EQ(Form->width(), 810);  // the long name did not widen the window
  EXPECT_LT(Form->LabFileName->width(),
            Form->LabFileName->fontMetrics().horizontalAdvance(Form->LabFileName->text()));

  QMimeData Data;
  Data.setUrls({QUrl::fromLocalFile(QString::fromStdString(std::string(kCubeMap)))});
  QDragEnterEvent Enter(QPoint(100, 100), Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(Form.get(), &Enter);
  EXPECT_TRUE(Enter.isAccepted());
  QDropEvent Drop(QPointF(100, 100), Qt::CopyAction, &Data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(Form.get(), &Drop);
  EXPECT_EQ(Form->OpenedFileName(), kCubeMap);
  EXPECT_EQ(Form->Image().ImageCount(), 48);

  // A relative name from the command line is taken from the current folder.
  const fs::path Here = fs::current_path();
  fs::current_path(Root / "textures");
  Form->OpenFile(Long + ".dds");
  fs::current_path(Here);
  EXPECT_EQ(Form->OpenedFileName(), Path.string());
  EXPECT_TRUE(Form->Supported());
}
