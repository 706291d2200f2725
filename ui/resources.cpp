#include "ui/resources.h"

static void InitUiResources() { Q_INIT_RESOURCE(ui_resources); }

namespace {
void EnsureResources() {
  // The resource object sits in a static library; nothing else pulls it in.
  static const bool done = (InitUiResources(), true);
  (void)done;
}
}  // namespace

QIcon AppIcon() {
  EnsureResources();
  QIcon icon;
  for (int size : {16, 32, 48, 256}) icon.addFile(QStringLiteral(":/ravo/icon-%1.png").arg(size), QSize(size, size));
  return icon;
}

QImage LogoImage() {
  EnsureResources();
  QImage image(QStringLiteral(":/ravo/logo.png"));
  if (image.isNull()) return image;
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
