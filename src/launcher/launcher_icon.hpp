// The launcher's window icon: the desktop icon's PNG sizes built into the program.
#pragma once

#include <QIcon>

namespace brisvale {

// The icon from the pictures under `folder` (a resource such as ":/icons"), one "WxH/NAME.png"
// for each size. A picture is read the first time it is drawn: a window shows before any is
// decoded, and a desktop that never asks for the icon costs nothing.
QIcon launcherIcon(const QString& folder);

}  // namespace brisvale
