#pragma once
// Data carried inside the programs (pictures, documents, default files). Each item is a
// byte span made at build time by the generators in this folder.
#include <cstddef>
#include <cstdint>
#include <span>

namespace resources {}  // namespace resources
