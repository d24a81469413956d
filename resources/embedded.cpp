#include "resources/embedded.h"
