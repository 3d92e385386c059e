// The log lines of the browser port, apart from the lines of QBX clients.
#pragma once

#include <string>

#include "WebShare.h"

std::string WebEventText(const SWebEvent& event);
