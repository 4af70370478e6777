// What the window's tests share: dialogs that answer from queues, a
// fixture with a window of its own in a folder of its own, and helpers for
// texture headers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <QTest>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Imaging.h"
#include "Classes.h"
#include "Main.h"
#include "../TestBlockTextures.h"
#include "../TestFiles.h"

using namespace imaging;

namespace fs = std::filesystem;

inline void PrintTo(const QString& Text, std::ostream* Out) { *Out << '"' << Text.toStdString() << '"'; }

namespace window_tests {

inline const char* const kTexture = TEST_DATA_DIR "/texture_alpha_dxt1_no_alpha.dds";

// Answers the window's dialogs: open dialogs from a queue (empty answer =
// Cancel), message boxes recorded.
class TTestDialogs : public TDialogs {
 public:
  struct TMessage {
    TMessageKind Kind;
    QString Caption, Text;
  };
  QString OpenFileName(QWidget*, const QString&, const QString& Filter) override {
    LastFilter = Filter;
    ++OpenCount;
    if (Answers.empty()) return QString();
    QString Answer = Answers.front();
    Answers.pop_front();
    return Answer;
  }
  void ShowMessage(QWidget*, TMessageKind Kind, const QString& Caption, const QString& Text) override {
    Messages.push_back({Kind, Caption, Text});
  }
  // Save dialog: records what was proposed, answers with the next queued
  // name and filter entry (empty name = Cancel).
  QString SaveFileName(QWidget*, const QString& Proposed, const QString& Filter, int32_t& Index) override {
    SaveProposed = Proposed;
    SaveFilter = Filter;
    SaveIndex = Index;
    if (SaveAnswers.empty()) return QString();
    auto [Name, Entry] = SaveAnswers.front();
    SaveAnswers.pop_front();
    Index = Entry;
    return Name;
  }
  bool Confirm(QWidget*, const QString&, const QString& Text) override {
    Confirmations.push_back(Text);
    return ConfirmAnswer;
  }
  std::deque<std::pair<QString, int32_t>> SaveAnswers;
  QString SaveProposed, SaveFilter;
  int32_t SaveIndex = 0;
  std::vector<QString> Confirmations;
  bool ConfirmAnswer = false;
  std::deque<QString> Answers;
  std::vector<TMessage> Messages;
  QString LastFilter;
  int OpenCount = 0;
};

inline uint32_t Dword(const std::vector<uint8_t>& B, size_t At) {
  return B[At] | B[At + 1] << 8 | B[At + 2] << 16 | uint32_t(B[At + 3]) << 24;
}

inline void PutDword(std::vector<uint8_t>& B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = static_cast<uint8_t>(V >> (8 * I));
}

struct TButtonStates {
  bool Button2, Button3, Button4, Button5, BtnSave;
};

// Each test gets its own temporary folder (for the window's working copies)
// and texture folder: ctest runs the tests in parallel processes.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/tavisker-window-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Root = Template;
    fs::create_directories(Root / "tmp");
    fs::create_directories(Root / "textures");
    Form = std::make_unique<TMainForm>((Root / "tmp").string());
    Form->SetDialogs(&Dialogs);
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  }
  void TearDown() override {
    Form.reset();
    std::error_code Ec;
    fs::remove_all(Root, Ec);
  }

  fs::path WorkingCopy() const { return Form->WorkingCopyName(); }
  fs::path Texture(const std::string& Name) const { return Root / "textures" / Name; }

  // Opens Path through "Загрузить".
  void Open(const fs::path& Path) {
    Dialogs.Answers.push_back(QString::fromStdString(Path.string()));
    QTest::mouseClick(Form->Button1, Qt::LeftButton);
  }
  void Click(QAbstractButton* Button) {
    ASSERT_TRUE(Button->isEnabled()) << Button->text().toStdString();
    QTest::mouseClick(Button, Qt::LeftButton);
  }
  void ExpectButtons(const TButtonStates& S, const char* Where) {
    SCOPED_TRACE(Where);
    EXPECT_TRUE(Form->Button1->isEnabled());
    EXPECT_EQ(Form->Button2->isEnabled(), S.Button2);
    EXPECT_EQ(Form->Button3->isEnabled(), S.Button3);
    EXPECT_EQ(Form->Button4->isEnabled(), S.Button4);
    EXPECT_EQ(Form->Button5->isEnabled(), S.Button5);
    EXPECT_EQ(Form->BtnSave->isEnabled(), S.BtnSave);
    // The hidden controls follow what is shown: only a load or the
    // placeholder switches them, the workflow's buttons leave them alone.
    EXPECT_EQ(Form->CheckFilter->isEnabled(), Form->Supported());
    EXPECT_EQ(Form->BtnNext->isEnabled(), Form->Supported());
  }
  QString Status() const { return Form->StatusBar->currentMessage(); }
  QImage View() const { return Form->PaintBox->grab().toImage(); }

  fs::path Root;
  TTestDialogs Dialogs;
  std::unique_ptr<TMainForm> Form;
};

// The texture with its header claiming Width x Height.
inline fs::path MakeMislabelled(const fs::path& Path, uint32_t Width, uint32_t Height) {
  std::vector<uint8_t> Bytes = ReadBytes(kTexture);
  PutDword(Bytes, 12, Height);
  PutDword(Bytes, 16, Width);
  WriteBytes(Path, Bytes);
  return Path;
}

}  // namespace window_tests

using namespace window_tests;
