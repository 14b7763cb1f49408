// The help page. The link and the menu's 帮助 open it in the user's browser; the project has
// no web address, so the page comes with the program.
#pragma once

#include <QUrl>

namespace quillmere {

// The installed page (share/quillmere/help/index.html beside the program's bin folder). A
// program not installed writes the copy built into it to the user's cache folder and gives
// that. Empty if neither can be had.
QUrl HelpPageUrl();

}  // namespace quillmere
