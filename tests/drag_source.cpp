// A window that drags one file, as a file manager does: pressing the mouse on it starts the
// drag. Exits 0 when the file was dropped and taken, 1 when not, a little after the drop. For
// the desktop test.
//   drag_source FILE
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

class DragSource : public QWidget {
 public:
  explicit DragSource(QUrl file) : file_(std::move(file)) {}

 protected:
  void mousePressEvent(QMouseEvent* /*event*/) override {
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls({file_});
    drag->setMimeData(data);
    const Qt::DropAction done = drag->exec(Qt::CopyAction);
    // The target fetches the data after the drop, from this program: stay a while.
    QTimer::singleShot(3000, [done] { QCoreApplication::exit(done == Qt::CopyAction ? 0 : 1); });
  }

 private:
  QUrl file_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) return 2;
  DragSource source(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
  source.setWindowTitle(QStringLiteral("drag source"));
  source.setGeometry(450, 300, 120, 120);
  source.show();
  return app.exec();
}
