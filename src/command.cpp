#include "src/command.h"
