// qbxshare serve: the files and folders given, served on a terminal until a
// signal, the activity log on standard output and the departure boxes on
// standard error.
#pragma once

#include "Options.h"

int Serve(const Options& options);
