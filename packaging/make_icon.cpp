// Build-time tool: writes the application icon (the tray icon's drawing on a light tile) as
// a PNG of the given size: make_icon FILE [SIZE].
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

#include "app/server_app.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [SIZE]\n", argv[0]);
    return 2;
  }
  int size = argc > 2 ? std::atoi(argv[2]) : 256;
  if (size < 16 || size > 1024) size = 256;
  return veralume::app::application_icon_image(size).save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
