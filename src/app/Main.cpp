// The window's frame: the application and its language, the dialogs, the
// controls and their layout, the keyboard, and files dropped on the window.
// Loading and viewing are in MainView.cpp, the repair and the export in
// MainRepair.cpp.
#include "Main.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>
#include <cstring>
#include <exception>

#include "Canvas.h"
#include "Classes.h"
#include "Imaging.h"
#include "MainText.h"

using namespace imaging;

// Used as the application name, as the start of the window caption and as the caption of every
// message box.
const char* const kApplicationTitle = "Tavisker";

namespace {

// The initial size of the window, also used to centre it on the screen.
const int kClientWidth = 810;
const int kClientHeight = 611;
// Below this the labels and buttons of the repair would no longer fit.
const int kMinimumWidth = 640;
// The smallest height the form may be shrunk to, set with kMinimumWidth on the whole form.
const int kMinimumHeight = 420;

// The families are tried in order, so the second is the fallback where the first is missing; a
// pixel size keeps the text the same height whatever the screen's dots-per-inch setting.
QFont FormFont() {
  QFont Font;
  Font.setFamilies({"Verdana", "DejaVu Sans"});
  Font.setPixelSize(11);
  Font.setBold(true);
  return Font;
}

// The monospace hint lets Qt pick some fixed-width font when neither named family exists.
QFont ValueFont() {
  QFont Font;
  Font.setFamilies({"Lucida Console", "DejaVu Sans Mono"});
  Font.setStyleHint(QFont::Monospace);
  Font.setPixelSize(11);
  Font.setBold(false);
  return Font;
}

// Without autoFillBackground a plain child widget does not paint its palette's Window colour, and
// the colour set here would not show.
void Fill(QWidget* Widget, const QColor& Color) {
  Widget->setAutoFillBackground(true);
  QPalette P = Widget->palette();
  P.setColor(QPalette::Window, Color);
  Widget->setPalette(P);
}

// The Ignored horizontal policy lets the label shrink below its text width, so a long value is
// elided in the middle instead of widening the panel.
TElidedLabel* MakeValueLabel(QWidget* Parent) {
  auto* Label = new TElidedLabel(Parent);
  Label->setFont(ValueFont());
  Label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return Label;
}

// Auto-default is off; Return and Enter on these buttons are handled by the form's event filter
// instead.
QPushButton* MakeButton(QWidget* Parent, const QString& Text, bool Bold = false) {
  auto* Button = new QPushButton(Text, Parent);
  QFont Font = FormFont();
  Font.setBold(Bold);
  Button->setFont(Font);
  Button->setAutoDefault(false);
  Button->setMinimumHeight(25);
  return Button;
}

// Created hidden; the caller decides whether they are ever shown.
QToolButton* MakeSpeedButton(QWidget* Parent, QStyle::StandardPixmap Glyph, const QString& Hint) {
  auto* Button = new QToolButton(Parent);
  Button->setIcon(Parent->style()->standardIcon(Glyph));
  Button->setToolTip(Hint);
  Button->setAutoRaise(true);
  Button->hide();
  return Button;
}

// Tab-only focus: clicking one leaves the keyboard with whatever had it, while Tab still reaches
// it.
QToolButton* MakeBarButton(QWidget* Parent, const QString& Text, const QString& Hint) {
  auto* Button = new QToolButton(Parent);
  Button->setText(Text);
  Button->setToolTip(Hint);
  Button->setAutoRaise(true);
  Button->setFocusPolicy(Qt::TabFocus);
  return Button;
}

// A one-pixel black line: fixed width 1 when vertical, fixed height 1 when horizontal, with the
// other side left to the layout.
QFrame* MakeRule(QWidget* Parent, bool Vertical) {
  auto* Rule = new QFrame(Parent);
  Rule->setFrameShape(QFrame::NoFrame);
  if (Vertical)
    Rule->setFixedWidth(1);
  else
    Rule->setFixedHeight(1);
  Fill(Rule, Qt::black);
  return Rule;
}

// The window's icon: a small checkerboard texture, drawn rather than shipped
// (the desktop entry's icon is the same picture as a file).
QIcon ApplicationIcon() {
  // A 4 x 4 board of 6-pixel cells from offset 4 covers pixels 4 to 27; cells where I + J is odd
  // are white, so the top-left cell is black. The grey frame drawn below runs from 3 to 28 and
  // encloses the board.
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

// The few texts of Qt's file dialog that Qt's Russian translation lacks
// (the kinds of entry in its list).
class TFallbackTranslator : public QTranslator {
 public:
  using QTranslator::QTranslator;
  // No file is ever loaded into this translator, and the base class would count such a translator
  // as empty.
  bool isEmpty() const override { return false; }
  // Only the file icon provider's context is answered; an empty result means no translation, so Qt
  // falls back to the other translators or to the source text.
  QString translate(const char* Context, const char* Source, const char*, int) const override {
    if (std::strcmp(Context, "QAbstractFileIconProvider") != 0) return QString();
    static const struct {
      const char* Source;
      const char* Russian;
    } kTexts[] = {{"Folder", "Папка"},
                  {"Drive", "Диск"},
                  {"File", "Файл"},
                  {"Shortcut", "Ярлык"},
                  {"Unknown", "Неизвестно"}};
    // Matches the whole source text exactly; any text not in the table gets no translation.
    for (const auto& T : kTexts)
      if (std::strcmp(Source, T.Source) == 0) return QString::fromUtf8(T.Russian);
    return QString();
  }
};

}  // namespace

TApplication::TApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) {
  // The name, not the display name: the display name would be appended to
  // every window caption.
  setApplicationName(kApplicationTitle);
  setWindowIcon(ApplicationIcon());
  // The window speaks Russian whatever the desktop's language: Qt's own
  // dialogs, buttons and numbers follow it, not the system locale.
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  // Qt searches translators in the reverse order of installation, so the qtbase translator
  // installed below is asked first and this one only answers what qtbase leaves untranslated.
  installTranslator(new TFallbackTranslator(this));
  // Parented to the application, which owns it whether or not it is installed.
  auto* Translator = new QTranslator(this);
  // Looks for Russian qtbase translation files (qtbase_ru and similar) in Qt's translations
  // folder; if none loads, the translator is not installed and FTranslated is not set.
  if (Translator->load(QLocale(QLocale::Russian), "qtbase", "_",
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    installTranslator(Translator);
    FTranslated = true;
  }
}

// An exception escaping any event handler is shown in a critical box over the active window
// instead of ending the program, and the event then counts as not handled.
bool TApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (const std::exception& E) {
    QMessageBox::critical(activeWindow(), kApplicationTitle, QString::fromUtf8(E.what()));
  } catch (...) {
    QMessageBox::critical(activeWindow(), kApplicationTitle, texts::kUnknownError);
  }
  return false;
}

// Qt's own dialog rather than the desktop's, so the Russian locale and the installed translators
// apply to it; an empty string means cancelled.
QString TDialogs::OpenFileName(QWidget* Owner, const QString& Folder, const QString& Filter) {
  QFileDialog Dialog(Owner, texts::kOpenCaption, Folder, Filter);
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  Dialog.setFileMode(QFileDialog::ExistingFile);
  Dialog.setAcceptMode(QFileDialog::AcceptOpen);
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return QString();
  return Dialog.selectedFiles().first();
}

// mkError gives a critical box; every other kind gives an information box.
void TDialogs::ShowMessage(QWidget* Owner, TMessageKind Kind, const QString& Caption, const QString& Text) {
  QMessageBox Box(Kind == mkError ? QMessageBox::Critical : QMessageBox::Information, Caption, Text,
                  QMessageBox::Ok, Owner);
  Box.exec();
}

// FilterIndex counts from 1 both ways. For "PNG (*.png)|*.png|BMP (*.bmp)|*.bmp" the parts are 4
// and the entries are parts 0 and 2; a trailing unpaired part is dropped by the I + 1 < size test.
QString TDialogs::SaveFileName(QWidget* Owner, const QString& ProposedName, const QString& Filter,
                               int32_t& FilterIndex) {
  // "Text|*.ext|..." pairs become Qt's "Text (*.ext)" entries; the texts
  // already name their masks, so they are used as they are.
  const QStringList Parts = Filter.split('|');
  QStringList Entries;
  for (qsizetype I = 0; I + 1 < Parts.size(); I += 2) Entries << Parts[I];
  QFileDialog Dialog(Owner, texts::kExportCaption, ProposedName);
  Dialog.setOption(QFileDialog::DontUseNativeDialog);
  Dialog.setAcceptMode(QFileDialog::AcceptSave);
  Dialog.setFileMode(QFileDialog::AnyFile);
  Dialog.setNameFilters(Entries);
  // An index outside 1..count leaves the dialog's own first filter selected.
  if (FilterIndex >= 1 && FilterIndex <= Entries.size()) Dialog.selectNameFilter(Entries[FilterIndex - 1]);
  if (Dialog.exec() != QDialog::Accepted || Dialog.selectedFiles().isEmpty()) return QString();
  // indexOf gives -1 if the chosen filter is not among the entries, which comes back as 0.
  FilterIndex = int32_t(Entries.indexOf(Dialog.selectedNameFilter())) + 1;
  return Dialog.selectedFiles().first();
}

// No is the default button, so pressing Enter without choosing declines.
bool TDialogs::Confirm(QWidget* Owner, const QString& Caption, const QString& Text) {
  return QMessageBox::question(Owner, Caption, Text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

// ---------------------------------------------------------------------------
// The elided label

QSize TElidedLabel::minimumSizeHint() const { return QSize(40, QLabel::minimumSizeHint().height()); }

// Replaces QLabel's own painting: the text is elided in the middle to the contents width, keeping
// the start and end of a long path, and is always drawn left-aligned and centred vertically.
void TElidedLabel::paintEvent(QPaintEvent*) {
  QPainter Painter(this);
  const QRect Area = contentsRect();
  const QString Shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, Area.width());
  Painter.setPen(palette().color(foregroundRole()));
  Painter.drawText(Area, Qt::AlignLeft | Qt::AlignVCenter, Shown);
}

// ---------------------------------------------------------------------------
// Creation and destruction

TMainForm::TMainForm(const std::string& TempFolder, QWidget* Parent)
    : QWidget(Parent, Qt::Window), FTempFolder(TempFolder) {
  // The images and their canvases are made before the controls, which refer to them; the back
  // image starts at 100 x 100 and its canvas class is chosen for its format.
  setWindowIcon(ApplicationIcon());
  setAcceptDrops(true);
  FImage = std::make_unique<TMultiImage>();
  FImageCanvas = std::make_unique<TImagingCanvas>();
  FBack = std::make_unique<TSingleImage>(100, 100, ifA8R8G8B8);
  FBackCanvas = CanvasClassForImage(FBack.get())->CreateForImage(FBack.get());
  CreateControls();
  CreateShortcuts();
  // The title and the unsupported state are set before any file is open.
  UpdateTitle();
  SetUnsupported();
  resize(kClientWidth, kClientHeight);
  // Centred on the screen.
  if (QScreen* Screen = QGuiApplication::primaryScreen()) {
    const QRect Area = Screen->availableGeometry();
    // Moves the window by its top-left corner: on a 1920 x 1080 area the centre is 960, 540 and
    // the window goes to 555, 235.
    move(Area.center() - QPoint(kClientWidth / 2, kClientHeight / 2));
  }
  // Focus starts on the picture, whose arrow keys step through candidates.
  PaintBox->setFocus();
}

// The working copy is deleted first, while the images and canvases still exist.
TMainForm::~TMainForm() {
  DeleteWorkingCopy();
  // The canvases refer to the images: they go first.
  FImageCanvas.reset();
  FBackCanvas.reset();
}

// The panels are built first and the connections last, because the connections need the buttons,
// boxes and spin box that the Create helpers assign.
void TMainForm::CreateControls() {
  setFont(FormFont());
  Fill(this, Qt::white);
  auto* Outer = new QVBoxLayout(this);
  Outer->setContentsMargins(0, 0, 0, 0);
  RightPanel = new QWidget(this);
  RightPanel->setMinimumSize(400, 300);
  Outer->addWidget(RightPanel);
  auto* Column = new QVBoxLayout(RightPanel);
  Column->setContentsMargins(0, 0, 0, 0);
  Column->setSpacing(0);

  InfoPanel = new QWidget(RightPanel);
  Fill(InfoPanel, QColor(0xC0, 0xC0, 0xC0));
  auto* Top = new QHBoxLayout(InfoPanel);
  Top->setContentsMargins(8, 4, 4, 4);
  Top->setSpacing(6);
  // Stretch 1 against 0: the information column takes any extra width and the button panel keeps
  // its own.
  Top->addWidget(CreateInfoPanel(), 1);
  Shape2 = MakeRule(InfoPanel, true);
  Top->addWidget(Shape2);
  Top->addWidget(CreateButtonPanel(), 0);
  Column->addWidget(InfoPanel);
  Shape1 = MakeRule(RightPanel, false);
  Column->addWidget(Shape1);

  ViewPanel = new QWidget(RightPanel);
  Fill(ViewPanel, QColor(0xA6, 0xFF, 0xFF));
  auto* View = new QVBoxLayout(ViewPanel);
  View->setContentsMargins(0, 0, 0, 0);
  View->setSpacing(0);
  View->addWidget(CreateViewBar());
  // With stretch 1 the picture takes all the height left after the view bar and the 19-pixel
  // status bar.
  PaintBox = new TPaintBox(this, ViewPanel);
  PaintBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  View->addWidget(PaintBox, 1);
  StatusBar = new QStatusBar(ViewPanel);
  StatusBar->setSizeGripEnabled(false);
  StatusBar->setFixedHeight(19);
  Fill(StatusBar, Qt::white);
  View->addWidget(StatusBar);
  Column->addWidget(ViewPanel, 1);
  setMinimumSize(kMinimumWidth, kMinimumHeight);

  // Every button handler runs through RunHandler, so an exception becomes an error box owned by
  // the form rather than reaching TApplication::notify.
  auto Connect = [this](QAbstractButton* Button, void (TMainForm::*Handler)()) {
    connect(Button, &QAbstractButton::clicked, this,
            [this, Handler] { RunHandler([this, Handler] { (this->*Handler)(); }); });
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
  Connect(BtnZoomIn, &TMainForm::ZoomIn);
  Connect(BtnZoomOut, &TMainForm::ZoomOut);
  Connect(BtnFit, &TMainForm::ZoomToFit);
  connect(BtnActual, &QAbstractButton::clicked, this, [this] { RunHandler([this] { ZoomTo(1.0); }); });
  // The level box passes its new index; the face box and the slice box both lead to LayerChanged,
  // which takes no argument.
  connect(LevelBox, &QComboBox::currentIndexChanged, this,
          [this](int Level) { RunHandler([this, Level] { LevelBoxChanged(Level); }); });
  connect(FaceBox, &QComboBox::currentIndexChanged, this, [this] { RunHandler([this] { LayerChanged(); }); });
  connect(SliceBox, &QSpinBox::valueChanged, this, [this] { RunHandler([this] { LayerChanged(); }); });
  // The filter gives these buttons the Return, Enter and arrow handling of eventFilter.
  for (QPushButton* B : {Button1, BtnSave, Button2, Button3, Button4, Button5}) B->installEventFilter(this);
  for (QToolButton* B : {BtnZoomOut, BtnZoomIn, BtnFit, BtnActual}) B->installEventFilter(this);
}

QWidget* TMainForm::CreateInfoPanel() {
  auto* Panel = new QWidget(InfoPanel);
  auto* Grid = new QGridLayout(Panel);
  Grid->setContentsMargins(0, 0, 0, 0);
  Grid->setHorizontalSpacing(8);
  Grid->setVerticalSpacing(2);
  Grid->setColumnMinimumWidth(0, 150);
  Grid->setColumnStretch(1, 1);
  // Each row puts a caption in column 0, at least 150 pixels wide, and its value in the stretching
  // column 1; the caption label is returned so the caller can keep it.
  auto Row = [&](int Y, const QString& Caption, QWidget* Value) {
    auto* Label = new QLabel(Caption, Panel);
    Grid->addWidget(Label, Y, 0);
    Grid->addWidget(Value, Y, 1);
    return Label;
  };
  LabFileName = MakeValueLabel(Panel);
  Lab1 = Row(0, texts::kFileCaption, LabFileName);
  LabFileFormat = MakeValueLabel(Panel);
  Label2 = Row(1, texts::kFileFormatCaption, LabFileFormat);
  LabPixelFormat = MakeValueLabel(Panel);
  LabelPixels = Row(2, texts::kPixelFormatCaption, LabPixelFormat);
  Label3 = MakeValueLabel(Panel);
  Label1 = Row(3, texts::kPixelCountCaption, Label3);
  Label5 = MakeValueLabel(Panel);
  Label4 = Row(4, texts::kResolutionCaption, Label5);
  LabBest = new QLabel(Panel);
  LabBest->setTextFormat(Qt::RichText);
  LabBest->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // Only the links are interactive; activating any link in the label calls JumpToBest, whatever
  // the link target.
  LabBest->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  LabBest->setToolTip(texts::kBestHint);
  // Spans both columns of row 5, below the five caption rows.
  Grid->addWidget(LabBest, 5, 0, 1, 2);
  connect(LabBest, &QLabel::linkActivated, this, [this] { RunHandler([this] { JumpToBest(); }); });
  return Panel;
}

QWidget* TMainForm::CreateButtonPanel() {
  auto* Panel = new QWidget(InfoPanel);
  auto* Grid = new QGridLayout(Panel);
  Grid->setContentsMargins(0, 0, 0, 0);
  Grid->setSpacing(6);
  Button1 = MakeButton(Panel, texts::kOpenButton);
  BtnSave = MakeButton(Panel, texts::kExportButton);
  Button2 = MakeButton(Panel, texts::kPickButton);
  Button4 = MakeButton(Panel, "<-", true);
  Button3 = MakeButton(Panel, "->", true);
  Button5 = MakeButton(Panel, texts::kCommitButton);
  Button1->setToolTip(texts::kOpenHint);
  BtnSave->setToolTip(texts::kExportHint);
  Button4->setToolTip(texts::kPreviousHint);
  Button3->setToolTip(texts::kNextHint);
  for (QPushButton* B : {Button4, Button3}) B->setFixedWidth(32);
  auto* Steps = new QHBoxLayout;
  Steps->setSpacing(6);
  Steps->addWidget(Button4);
  Steps->addWidget(Button3);
  // Row 0 holds open and export, row 1 the pick button across both columns, row 2 the two arrows
  // beside commit; the stretch in row 3 keeps the rows at the top.
  Grid->addWidget(Button1, 0, 0);
  Grid->addWidget(BtnSave, 0, 1);
  Grid->addWidget(Button2, 1, 0, 1, 2);
  Grid->addLayout(Steps, 2, 0);
  Grid->addWidget(Button5, 2, 1);
  Grid->setRowStretch(3, 1);
  // These four start disabled; open and export start enabled.
  for (QPushButton* B : {Button2, Button3, Button4, Button5}) B->setEnabled(false);

  // Never shown: the filter stays on and the subimages are reached through
  // the bar above the picture.
  CheckFilter = new QCheckBox(Panel);
  // Kept checked so any handler that reads it sees the filter on.
  CheckFilter->setChecked(true);
  CheckFilter->hide();
  // Hidden by MakeSpeedButton; they are still connected in CreateControls.
  BtnFirst = MakeSpeedButton(Panel, QStyle::SP_MediaSkipBackward, texts::kFirstSubimageHint);
  BtnLast = MakeSpeedButton(Panel, QStyle::SP_MediaSkipForward, texts::kLastSubimageHint);
  BtnPrev = MakeSpeedButton(Panel, QStyle::SP_MediaSeekBackward, texts::kPreviousSubimageHint);
  BtnNext = MakeSpeedButton(Panel, QStyle::SP_MediaSeekForward, texts::kNextSubimageHint);
  return Panel;
}

QWidget* TMainForm::CreateViewBar() {
  ViewBar = new QWidget(ViewPanel);
  Fill(ViewBar, QColor(0xE4, 0xE4, 0xE4));
  auto* Bar = new QHBoxLayout(ViewBar);
  Bar->setContentsMargins(8, 2, 4, 2);
  Bar->setSpacing(6);
  QFont Plain = FormFont();
  Plain.setBold(false);
  ViewBar->setFont(Plain);
  LevelLabel = new QLabel(texts::kLevelCaption, ViewBar);
  LevelBox = new QComboBox(ViewBar);
  LevelBox->setToolTip(texts::kLevelHint);
  // The box widens to its longest entry instead of cutting it off.
  LevelBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  FaceLabel = new QLabel(texts::kFaceCaption, ViewBar);
  FaceBox = new QComboBox(ViewBar);
  SliceLabel = new QLabel(texts::kSliceCaption, ViewBar);
  SliceBox = new QSpinBox(ViewBar);
  // Clicked, they leave the keyboard with the picture, whose arrows step
  // through candidates; Tab still reaches them.
  for (QWidget* W : std::initializer_list<QWidget*>{LevelBox, FaceBox, SliceBox}) W->setFocusPolicy(Qt::TabFocus);
  // Labels and boxes are laid out in pairs, then a stretch pushes the zoom controls to the right
  // edge.
  for (QWidget* W :
       std::initializer_list<QWidget*>{LevelLabel, LevelBox, FaceLabel, FaceBox, SliceLabel, SliceBox})
    Bar->addWidget(W);
  Bar->addStretch(1);
  ZoomLabel = new QLabel(ViewBar);
  ZoomLabel->setToolTip(texts::kZoomHint);
  BtnZoomOut = MakeBarButton(ViewBar, "−", texts::kZoomOutHint);
  BtnZoomIn = MakeBarButton(ViewBar, "+", texts::kZoomInHint);
  BtnFit = MakeBarButton(ViewBar, texts::kFitButton, texts::kFitHint);
  BtnActual = MakeBarButton(ViewBar, "1:1", texts::kActualHint);
  for (QWidget* W : std::initializer_list<QWidget*>{ZoomLabel, BtnZoomOut, BtnZoomIn, BtnFit, BtnActual})
    Bar->addWidget(W);
  return ViewBar;
}

// A table maps keys to handlers without arguments; Ctrl+1 is made separately below because ZoomTo
// takes a scale.
void TMainForm::CreateShortcuts() {
  struct TKey {
    QKeySequence Keys;
    void (TMainForm::*Handler)();
  };
  const TKey Keys[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_O), &TMainForm::Button1Click},
      {QKeySequence(Qt::CTRL | Qt::Key_E), &TMainForm::BtnSaveClick},
      {QKeySequence(Qt::CTRL | Qt::Key_B), &TMainForm::JumpToBest},
      {QKeySequence(Qt::CTRL | Qt::Key_Plus), &TMainForm::ZoomIn},
      // Plus is a shifted key on most layouts: the key under it counts too.
      {QKeySequence(Qt::CTRL | Qt::Key_Equal), &TMainForm::ZoomIn},
      {QKeySequence(Qt::CTRL | Qt::Key_Minus), &TMainForm::ZoomOut},
      {QKeySequence(Qt::CTRL | Qt::Key_0), &TMainForm::ZoomToFit},
  };
  for (const TKey& K : Keys) {
    auto* Shortcut = new QShortcut(K.Keys, this);
    // The member pointer is copied into the lambda, since K is a reference into a loop-local
    // array.
    auto Handler = K.Handler;
    connect(Shortcut, &QShortcut::activated, this, [this, Handler] {
      RunHandler([this, Handler] {
        // A shortcut reaches what its button would: nothing while the
        // button is off.
        if ((Handler == &TMainForm::BtnSaveClick && !BtnSave->isEnabled()) ||
            (Handler == &TMainForm::Button1Click && !Button1->isEnabled()))
          return;
        (this->*Handler)();
      });
    });
  }
  // Ctrl+1 shows the picture at scale 1.0, as the 1:1 button does.
  auto* Actual = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_1), this);
  connect(Actual, &QShortcut::activated, this, [this] { RunHandler([this] { ZoomTo(1.0); }); });
}

// Return or Enter on any filtered button clicks it only if it is enabled and is always consumed.
// Left and Right on push buttons step candidates, Right forward; Up and Down on them are
// swallowed. Tool buttons get only the Return and Enter handling, and their arrows go on as usual.
bool TMainForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::KeyPress) {
    const int Key = static_cast<QKeyEvent*>(Event)->key();
    if (auto* Any = qobject_cast<QAbstractButton*>(Watched);
        Any != nullptr && (Key == Qt::Key_Return || Key == Qt::Key_Enter)) {
      if (Any->isEnabled()) Any->click();
      return true;
    }
    auto* Button = qobject_cast<QPushButton*>(Watched);
    // Arrows never carry the focus from button to button, where a space
    // meant for one would press another: on a button they step through
    // the candidates as on the picture.
    if (Button != nullptr && (Key == Qt::Key_Left || Key == Qt::Key_Right)) {
      RunHandler([this, Key] { StepCandidate(Key == Qt::Key_Right); });
      return true;
    }
    if (Button != nullptr && (Key == Qt::Key_Up || Key == Qt::Key_Down)) return true;
  }
  return QWidget::eventFilter(Watched, Event);
}

// The drag is accepted only when the first URL is a local file; anything else leaves it refused.
void TMainForm::dragEnterEvent(QDragEnterEvent* Event) {
  const QList<QUrl> Urls = Event->mimeData()->urls();
  if (!Urls.isEmpty() && Urls.front().isLocalFile()) Event->acceptProposedAction();
}

// Only the first dropped file is opened, the rest are ignored; the path goes to OpenFile as a
// UTF-8 std::string.
void TMainForm::dropEvent(QDropEvent* Event) {
  const QList<QUrl> Urls = Event->mimeData()->urls();
  if (Urls.isEmpty() || !Urls.front().isLocalFile()) return;
  Event->acceptProposedAction();
  const std::string Path = Urls.front().toLocalFile().toStdString();
  RunHandler([this, Path] { OpenFile(Path); });
}

// Passing null restores the built-in dialogs, so FDialogs is never null after this call.
void TMainForm::SetDialogs(TDialogs* Dialogs) { FDialogs = Dialogs != nullptr ? Dialogs : &FDefaultDialogs; }

// Catches what a handler throws and shows it with the form's dialogs, so one failing action leaves
// the window running.
void TMainForm::RunHandler(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& E) {
    FDialogs->ShowMessage(this, TDialogs::mkError, kApplicationTitle, QString::fromUtf8(E.what()));
  } catch (...) {
    FDialogs->ShowMessage(this, TDialogs::mkError, kApplicationTitle, texts::kUnknownError);
  }
}

void TMainForm::ShowMessage(const QString& Text) {
  FDialogs->ShowMessage(this, TDialogs::mkInformation, kApplicationTitle, Text);
}

void TMainForm::ShowError(const QString& Text) {
  // The status bar gets a one-line copy with each newline turned into a space; the dialog gets the
  // full text.
  SetStatus(QString(Text).replace('\n', ' '));
  FDialogs->ShowMessage(this, TDialogs::mkError, kApplicationTitle, Text);
}

void TMainForm::SetStatus(const QString& Text) { StatusBar->showMessage(Text); }

// The file name goes before the title only while a supported file is open; otherwise the caption
// is just the application title and version.
void TMainForm::UpdateTitle() {
  const QString Title = QString("%1 %2").arg(kApplicationTitle, texts::kVersion);
  setWindowTitle(FSupported && !FOpenedFileName.empty()
                     ? QString::fromStdString(ExtractFileName(FOpenedFileName)) + " — " + Title
                     : Title);
}
