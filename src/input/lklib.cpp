// STUB
#include "input/lklib.h"
void lib_reset() {}
void lib_pass(InputFile**) {}
