/*
 * Runs a modal Qt dialog for each pick and returns the result as bytes in the file system's
 * encoding, leaving the caller's argument untouched on cancel.
 */
#include "Pickers.h"

#include <QFile>
#include <QFileDialog>

bool PickExistingFiles(QWidget* parent, std::vector<std::string>& paths) {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // "*.*" would hide every file without an extension here.
    dialog.setNameFilter(QStringLiteral("All Files (*)"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // Appends without clearing, so paths the caller already holds stay in front.
    for (const QString& file : dialog.selectedFiles())
        paths.push_back(QFile::encodeName(file).toStdString());
    return true;
}

bool PickExistingFolder(QWidget* parent, std::string& folder) {
    // With DontResolveSymlinks a picked link keeps its own path, not its target's.
    const QFileDialog::Options options = QFileDialog::ShowDirsOnly |
                                         QFileDialog::DontResolveSymlinks |
                                         QFileDialog::DontUseNativeDialog;
    // decodeName reverses the encodeName below, so an earlier pick can be passed back as the
    // start.
    const QString picked = QFileDialog::getExistingDirectory(
        parent, QString(), QFile::decodeName(QByteArray::fromStdString(folder)), options);
    if (picked.isEmpty())
        return false;
    folder = QFile::encodeName(picked).toStdString();
    return true;
}
