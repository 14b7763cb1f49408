#pragma once

namespace quillmere {

class MainWindow;

// The browse button's action: the user picks a text file, which is then imported on a worker
// thread (MainWindow::ImportPath). Cancelling keeps the previous import, its path and its
// status. On the interface thread.
void ImportTextFile(MainWindow& window);

}  // namespace quillmere
