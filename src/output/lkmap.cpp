#include "output/lkmap.h"

void map_write(const char*) {}
