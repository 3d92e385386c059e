// The file and folder pickers of the two windows. Qt's own dialogs: a
// desktop's native picker may need the glib event loop, which we run without.
#pragma once

#include <string>
#include <vector>

class QWidget;

// Existing files, several at once; full paths in the picker's order. False
// when the user cancels.
bool PickExistingFiles(QWidget* parent, std::vector<std::string>& paths);

// One folder, starting at `folder`; false when the user cancels.
bool PickExistingFolder(QWidget* parent, std::string& folder);
