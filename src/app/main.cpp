#include "Main.h"

int main(int argc, char** argv) {
  TApplication Application(argc, argv);
  TMainForm Form;
  Form.show();
  // "tavisker FILE", as the desktop entry starts it for a file.
  const QStringList Arguments = Application.arguments();
  if (Arguments.size() > 1) Form.RunHandler([&] { Form.OpenFile(Arguments[1].toStdString()); });
  return Application.exec();
}
