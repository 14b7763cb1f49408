#pragma once

namespace quillmere {

class MainWindow;

// The browse button's action: the user picks a text file, which becomes the imported text.
// On the interface thread.
void ImportTextFile(MainWindow& window);

}  // namespace quillmere
