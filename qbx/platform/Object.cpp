#include "Object.h"

#include <vector>

namespace {
// Function-local, so classes registered by other translation units' static
// initialisers find it built whatever the order of those initialisers.
std::vector<const CRuntimeClass*>& Registry() {
    static std::vector<const CRuntimeClass*> classes;
    return classes;
}
} // namespace

const CRuntimeClass* CRuntimeClass::FromName(std::string_view name) {
    for (const CRuntimeClass* cls : Registry())
        if (name == cls->m_lpszClassName)
            return cls;
    return nullptr;
}

void CRuntimeClass::Register(const CRuntimeClass* cls) {
    for (const CRuntimeClass* known : Registry())
        if (known == cls)
            return;
    Registry().push_back(cls);
}
