// A Qt 6 window with one line edit, for the shortcut and typing tests: it
// says "focused" on standard output once its window has the keyboard,
// "text:" followed by the field's whole text after every change, "enter"
// when Return is pressed in it, and
// "accelerator:" followed by the shortcut's name when one of its shortcuts
// (Control+Shift+T, Control+Q, Control+comma, Control+period, Control+1,
// Control+slash, Control+semicolon, Control+bracketleft, Control+minus)
// fires.
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QShortcut>
#include <QWindow>

#include <cstdio>

namespace {

void printLine(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QLineEdit entry;
  entry.setWindowTitle(QStringLiteral("qmz-qt-entry"));
  entry.resize(400, 40);
  const struct {
    const char* keys;
    const char* name;
  } shortcuts[] = {{"Ctrl+Shift+T", "accelerator:ctrl+shift+t"},
                   {"Ctrl+Q", "accelerator:ctrl+q"},
                   {"Ctrl+,", "accelerator:ctrl+comma"},
                   {"Ctrl+.", "accelerator:ctrl+period"},
                   {"Ctrl+1", "accelerator:ctrl+1"},
                   {"Ctrl+/", "accelerator:ctrl+slash"},
                   {"Ctrl+;", "accelerator:ctrl+semicolon"},
                   {"Ctrl+[", "accelerator:ctrl+bracketleft"},
                   {"Ctrl+-", "accelerator:ctrl+minus"}};
  for (const auto& shortcut : shortcuts) {
    auto* made = new QShortcut(QKeySequence(QString::fromLatin1(shortcut.keys)), &entry);
    QObject::connect(made, &QShortcut::activated, [name = shortcut.name] { printLine(name); });
  }
  QObject::connect(&entry, &QLineEdit::textChanged, [](const QString& text) {
    const QByteArray line = "text:" + text.toUtf8();
    printLine(line.constData());
  });
  QObject::connect(&entry, &QLineEdit::returnPressed, [] { printLine("enter"); });
  QObject::connect(&application, &QGuiApplication::focusWindowChanged, [](QWindow* window) {
    if (window != nullptr) printLine("focused");
  });
  entry.show();
  entry.activateWindow();
  return application.exec();
}
