// Entry point of the desktop program: an empty window until the screens land.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Kalvido"));
    window.resize(700, 760);
    window.show();
    return application.exec();
}
