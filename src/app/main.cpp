#include "Main.h"

int main(int argc, char** argv) {
  TApplication Application(argc, argv);
  TMainForm Form;
  Form.show();
  return Application.exec();
}
