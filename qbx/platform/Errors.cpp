#include "Errors.h"

#include <cstring>

std::string qbx::ErrorText(int code) {
    switch (code) {
    case errNone:
        return "no error";
    case errNoAddress:
        return "no address was found for that name";
    case errInterrupted:
        return "interrupted";
    }
    return std::strerror(code);
}
