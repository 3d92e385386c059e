// The picker of Add...: files, several at once, and folders.
#pragma once

#include <string>
#include <vector>

class QWidget;

// Full paths in the picker's order; false when the user cancels. A folder
// that is selected when Open is pressed is picked, not entered (a double
// click still enters it).
bool PickFilesOrFolders(QWidget* parent, std::vector<std::string>& paths);
