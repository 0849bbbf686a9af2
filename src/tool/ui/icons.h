// The tool's own pictures, drawn here: the window and tray icon, the six
// tree images and the logo of the main window.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace kv::tool::ui {

QIcon AppIcon();
// Tree image by index (0 token, 1 certificate, 2 application, 3 container,
// 4 file, 5 public key), 16 x 16.
QIcon TreeImage(int index);
// The logo, 130 x 59 pixels.
QPixmap Logo();

}  // namespace kv::tool::ui
