#include "output/coff.h"

void coff_reset() {}
void coff_prepare() {}
void coff_write() {}
