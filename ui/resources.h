#pragma once
#include <QIcon>
#include <QImage>

// The application icon in all its sizes.
QIcon AppIcon();
// The 420 × 106 logo with alpha; null when it cannot be decoded.
QImage LogoImage();
