#include "SharePicker.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

namespace {

class CSharePicker : public QFileDialog {
public:
    explicit CSharePicker(QWidget* parent) : QFileDialog(parent) {
        setFileMode(QFileDialog::ExistingFiles);
        setAcceptMode(QFileDialog::AcceptOpen);
        // "*.*" would hide every file without an extension here.
        setNameFilter(QStringLiteral("All Files (*)"));
        // A desktop's native picker may need the glib event loop, which we
        // run without.
        setOption(QFileDialog::DontUseNativeDialog);
    }

    void accept() override {
        const QStringList picked = selectedFiles();
        bool folder = false;
        for (const QString& path : picked) {
            const QFileInfo info(path);
            if (!info.exists()) {
                QFileDialog::accept(); // says what is missing
                return;
            }
            folder = folder || info.isDir();
        }
        // The picker itself would open a lone folder instead of returning it.
        if (folder)
            QDialog::accept();
        else
            QFileDialog::accept();
    }
};

} // namespace

bool PickFilesOrFolders(QWidget* parent, std::vector<std::string>& paths) {
    CSharePicker dialog(parent);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    for (const QString& file : dialog.selectedFiles())
        paths.push_back(QFile::encodeName(file).toStdString());
    return true;
}
