#pragma once
// Data carried inside the programs (pictures, documents, default files). Each item is a
// byte span made at build time by the generators in this folder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "resources/startup_picture.h"  // the server's start-up picture and marker

namespace resources {}  // namespace resources
